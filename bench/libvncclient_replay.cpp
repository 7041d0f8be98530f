#include "libvncclient_replay.h"

#include <rfb/rfbclient.h>

#include <string>

namespace kv::bench {

namespace {

// The address is the tag of our state among the client's data.
char stateTag;

struct State {
    int updates = 0;
    std::vector<std::uint32_t> framebuffer;
};

State& stateOf(rfbClient* client) {
    return *static_cast<State*>(rfbClientGetClientData(client, &stateTag));
}

rfbBool allocate(rfbClient* client) {
    State& s = stateOf(client);
    s.framebuffer.assign(static_cast<std::size_t>(client->width) * client->height, 0);
    client->frameBuffer = reinterpret_cast<std::uint8_t*>(s.framebuffer.data());
    return TRUE;
}

void finished(rfbClient* client) { ++stateOf(client).updates; }

// Its progress lines would run into the figures; errors still show.
void quiet(const char* /*format*/, ...) {}

}  // namespace

LibvncclientRun runLibvncclient(std::uint16_t port, int updates) {
    rfbClientLog = quiet;
    State state;
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->MallocFrameBuffer = allocate;
    client->FinishedFrameBufferUpdate = finished;
    rfbClientSetClientData(client, &stateTag, &state);
    std::string program = "vnc_bench";
    std::string server = "127.0.0.1:" + std::to_string(port);
    char* argv[] = {program.data(), server.data()};
    int argc = 2;
    // On failure it has cleaned the client up itself.
    if (!rfbInitClient(client, &argc, argv)) return {};
    while (state.updates < updates && HandleRFBServerMessage(client)) {}
    LibvncclientRun run{true, state.updates, client->width, client->height,
                        std::move(state.framebuffer)};
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    return run;
}

}  // namespace kv::bench
