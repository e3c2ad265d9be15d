// Compiles the umbrella header on its own, so a public header that misses an
// include of its own is caught by every build.
#include "kelu.h"
