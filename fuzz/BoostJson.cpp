// Boost.JSON built from source inside the fuzz build, instrumented like the
// code that calls it.
#include <boost/json/src.hpp>
