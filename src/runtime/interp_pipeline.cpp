#include "runtime/interp_pipeline.h"

namespace korvane {

InterpPipeline g_interp_pipeline;
armv4t::DecodeCache g_interp_decode_cache;

}  // namespace korvane
