# Sourced by scripts/test (the asan tests) and scripts/fuzz (the fuzz runs), which need $root set: the
# run-time options of every sanitized run, kept in one place.
# abort_on_error makes a report end the program at once, which ctest and libFuzzer count as a failure.
# intercept_strndup=0: libxkbcommon-x11 copies the X server's atom names with strndup() from buffers that
# hold exactly that many bytes, which the checked copy reads one past; the windows under Xvfb meet it at
# start, and nothing of ours calls strndup().
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:intercept_strndup=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Leaks that are not ours (a system library's one-time allocations) may be listed in tests/lsan.supp, and
# only those.
LSAN_OPTIONS=""
if [ -f "$root/tests/lsan.supp" ]; then
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
fi
export LSAN_OPTIONS
