// The WebSocket client's process-wide part: the registry from an engine
// instance to its client, made by tovrinInit and freed by tovrinTerm.
#pragma once

void websocket_subsystem_init();
void websocket_subsystem_term();
