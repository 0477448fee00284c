// ThreadSanitizer cannot see the atomic reference count of std::exception_ptr: it lives in the
// uninstrumented libstdc++. An error read on one thread and released last on another (a task
// frame ends on whichever thread lets go of it last) is then reported as a race although the
// count orders the two. Only that release is exempt.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
