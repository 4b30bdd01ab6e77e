// Default settings of the sanitizers in test programs and fuzz targets, so
// that a test run by hand finds the same suppression files as one run by
// ctest. Options in the environment (ASAN_OPTIONS, ...) are read after these
// and win.

#ifndef TOLVANE_SANITIZER_DIR
#error "TOLVANE_SANITIZER_DIR names the folder of the suppression files"
#endif

extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=1"; }

const char* __lsan_default_options() {
    return "suppressions=" TOLVANE_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" TOLVANE_SANITIZER_DIR "/ubsan.supp";
}

const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" TOLVANE_SANITIZER_DIR "/tsan.supp";
}

}  // extern "C"
