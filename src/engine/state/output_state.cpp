#include "engine/state/output_state.h"

namespace cantora::engine {

OutputStreamState::~OutputStreamState()
{
    // The library leaves these three to the user; freeing them here also
    // covers a context that was never opened.
    if (enc_ctx) {
        av_freep(&enc_ctx->rc_override);
        enc_ctx->rc_override_count = 0;
        av_freep(&enc_ctx->chroma_intra_matrix);
        av_freep(&enc_ctx->stats_in);
    }
}

}  // namespace cantora::engine
