// A tiny shared library for the version tests: the tests load it and look up
// this function, whose address names the library's module. Its version note
// (if any) comes from corelib_version_note() in CMakeLists.txt.

extern "C" __attribute__((visibility("default"))) int VersionProbe()
{
    return 42;
}
