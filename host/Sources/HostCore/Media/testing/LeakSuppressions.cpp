// Under the leak checker: the HEVC encoder library keeps buffers of its frame
// filters that closing an encoder does not free; they are its, not ours.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265\n";
}
