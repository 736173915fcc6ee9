// How long a test waits for something that must happen: the waits end on
// the event itself, and this ceiling, far beyond what a busy machine takes,
// is reached only when it never comes (a hang, or a fault under test).
// Checks that nothing happens within a while are a different matter and
// keep their own short spans.
#pragma once

inline constexpr int kHangMs = 120000;
