#pragma once

extern "C" {
// The one event callback registered with the engine.
void callback_wrapper(const char *topic, const char *data, int len);
}
