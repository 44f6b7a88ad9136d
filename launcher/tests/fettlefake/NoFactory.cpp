// libfettle_nofactory.so: a library that loads but exports nothing, so the
// patch client factory cannot be resolved.

namespace {

[[maybe_unused]] int g_unused = 0;

} // namespace
