// A module that is no plug-in: it exports no entry points.
extern "C" __attribute__((visibility("default"))) int tavohost_not_a_plugin() { return 1; }
