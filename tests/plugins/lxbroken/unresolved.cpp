// Test plug-in module that dlopen refuses: it needs a symbol nothing defines.
extern "C" int lxbroken_symbol_that_does_not_exist();

namespace {
const int value = lxbroken_symbol_that_does_not_exist();
}
int lxbroken_value() { return value; }
