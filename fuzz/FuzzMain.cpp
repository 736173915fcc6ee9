// The fuzzers' own source: libFuzzer brings main and calls the harness's
// LLVMFuzzerTestOneInput.
