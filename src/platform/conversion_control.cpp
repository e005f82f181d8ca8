/*
 * Holds the process's one control block, built on the first call.
 */
#include "platform/conversion_control.h"

namespace cantora::platform {

ConversionControl& conversion_control()
{
    static ConversionControl control;
    return control;
}

}  // namespace cantora::platform
