/*
 * Declines every debug command line and writes nothing to the sink.
 */
#include "game/vorn_game_layer.h"

bool vorn_debug_tcp_command(const char*, korvane::RunOptions::TextSink, void*) { return false; }
