// Linux passes the arguments as the bytes typed: UTF-8 in any usual locale.
#include "cli/Cli.h"

namespace velmora::cli {

Args commandArguments(int argc, char** argv) { return Args(argv + 1, argv + argc); }

} // namespace velmora::cli
