"""Answering peer for the interop tests: reads an offer as one JSON line on standard
input, prints the answer as one JSON line, decodes whatever media arrives, and prints
what it decoded so far as one JSON line for every further line of input, and once more
when its input closes (or after a bound)."""
import asyncio
import json
import sys

import aioice_loopback  # noqa: F401  (before aiortc)

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    offer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    pc = RTCPeerConnection()
    results = {"videoFrames": 0, "videoWidth": 0, "videoHeight": 0, "audioFrames": 0,
               "audioSampleRate": 0, "audioPeak": 0, "state": ""}
    consumers = []

    @pc.on("connectionstatechange")
    def on_state():
        results["state"] = pc.connectionState

    @pc.on("track")
    def on_track(track):
        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except MediaStreamError:
                    return
                if track.kind == "video":
                    results["videoFrames"] += 1
                    results["videoWidth"] = frame.width
                    results["videoHeight"] = frame.height
                else:
                    results["audioFrames"] += 1
                    results["audioSampleRate"] = frame.sample_rate
                    samples = frame.to_ndarray()
                    results["audioPeak"] = max(results["audioPeak"], int(abs(samples).max()))

        consumers.append(asyncio.ensure_future(consume()))

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"type": "answer", "sdp": pc.localDescription.sdp})
    deadline = loop.time() + 120
    while True:
        try:
            line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline),
                                          timeout=max(0, deadline - loop.time()))
        except asyncio.TimeoutError:
            break
        if not line:
            break
        emit(results)
    emit(results)
    await pc.close()
    for consumer in consumers:
        consumer.cancel()


asyncio.run(main())
