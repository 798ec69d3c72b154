// Whether this interface was built for the native shell (the CMake build) rather than as a plain web page
// (the UI's Chromium tests). Its own module, so that tests can stand in either build.
export const SHELL_BUILD: boolean = __LUMEDRIX_SHELL_BUILD__;
