#include "control_library/core/process_objects.h"

namespace kvnet {
namespace {
// Constructed when the module loads, before any export can run.
mutex the_process_mutex;
}  // namespace

mutex& process_mutex() { return the_process_mutex; }

}  // namespace kvnet
