"""Answering peer for the data-channel interop tests. Reads the offer as one JSON line on
standard input and prints the answer as one JSON line; from then on every message on a
channel of ours is echoed back unchanged, and events are printed as JSON lines:
{"event":"open"|"close","label":...} and {"event":"message","label":...,"kind":...,"size":...}.
Commands, one JSON line each on standard input:
  {"cmd":"open","label":L}   opens channel L and sends "one", b"two", "", b"" and 200 KiB
  {"cmd":"close","label":L}  closes channel L
Input closing ends the peer (or a bound of 60 s)."""
import asyncio
import json
import sys

import aioice_loopback  # noqa: F401  (before aiortc)

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

LARGE = bytes(i % 251 for i in range(200 * 1024))


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def watch(channel, echo):
    @channel.on("open")
    def on_open():
        emit({"event": "open", "label": channel.label})

    @channel.on("close")
    def on_close():
        emit({"event": "close", "label": channel.label})

    @channel.on("message")
    def on_message(message):
        kind = "text" if isinstance(message, str) else "binary"
        size = len(message.encode()) if kind == "text" else len(message)
        emit({"event": "message", "label": channel.label, "kind": kind, "size": size})
        if echo:
            channel.send(message)


async def main():
    loop = asyncio.get_running_loop()
    offer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    pc = RTCPeerConnection()
    ours = {}

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit({"event": "open", "label": channel.label})
        watch(channel, echo=True)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"type": "answer", "sdp": pc.localDescription.sdp})

    deadline = loop.time() + 60
    while loop.time() < deadline:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command = json.loads(line)
        label = command.get("label", "")
        if command.get("cmd") == "open":
            channel = pc.createDataChannel(label)
            ours[label] = channel
            watch(channel, echo=False)

            @channel.on("open")
            def send_all(channel=channel):
                for message in ["one", b"two", "", b"", LARGE]:
                    channel.send(message)

        elif command.get("cmd") == "close" and label in ours:
            ours[label].close()
    await pc.close()


asyncio.run(main())
