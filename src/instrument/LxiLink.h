#pragma once
// liblxi calls with a hard bound. liblxi hands its time-out to the
// instrument, but waits for each RPC reply with the fixed 25 s of its RPC
// client: an instrument that stops answering would hold the engine's only
// thread that long. Here every call runs under a watchdog that shuts the
// sockets to the instrument down once the call has overrun, so the call
// fails at once, as it would on a dropped connection.

int boundedLxiConnect(const char* address, int timeoutMs);
int boundedLxiSend(int device, const char* message, int length, int timeoutMs);
int boundedLxiReceive(int device, char* message, int length, int timeoutMs);
void boundedLxiDisconnect(int device, int timeoutMs);

// The transport the instrument drivers speak through: a liblxi-like session
// table (connect returns a handle, or a negative value on failure). liblxi
// under the bounds above unless a test puts its own in place, for example
// instrument models in the same process.
struct InstrumentTransport {
    int (*connect)(const char* address, int timeoutMs);
    int (*send)(int device, const char* message, int length, int timeoutMs);
    int (*receive)(int device, char* message, int length, int timeoutMs);
    void (*disconnect)(int device, int timeoutMs);
};
// nullptr puts liblxi back; the table must outlive its use.
void setInstrumentTransport(const InstrumentTransport* transport);
