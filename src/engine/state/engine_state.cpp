#include "engine/state/engine_state.h"

// The records are complete here so that the lists can release them.
#include "engine/state/filtergraph_state.h"
#include "engine/state/input_state.h"
#include "engine/state/output_state.h"

namespace cantora::engine {

EngineSettings& engine_settings()
{
    static EngineSettings settings;
    return settings;
}

EngineState::EngineState() = default;
EngineState::~EngineState() = default;

EngineState& engine_state()
{
    static EngineState state;
    return state;
}

}  // namespace cantora::engine
