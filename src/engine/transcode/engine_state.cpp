#include "engine/transcode/engine_state.h"

// The records are complete here so that the lists can release them.
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"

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
