/*
 * Names each operation mode; a value outside the three enumerators falls through to "Block".
 */
#include "config/settings.h"

namespace tarvo::config {

std::string_view describe(OperationMode mode) {
    switch (mode) {
        case OperationMode::Block: return "Block";
        case OperationMode::Monitor: return "Monitor";
        case OperationMode::Off: return "Off";
    }
    return "Block";
}

}  // namespace tarvo::config
