// Beast's non-template code, compiled once for the whole tree instead of
// inline in every file that includes Beast.
#include <boost/beast/src.hpp>
