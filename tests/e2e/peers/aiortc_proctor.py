#!/usr/bin/python3
"""A proctor of another WebRTC stack (aiortc, from Debian's python3-aiortc) that speaks the proctor console's
signalling messages over the service's WebSocket. The test drives it with one JSON command per line on stdin
and reads one JSON event per line on stdout:

  {"cmd": "connect"}                        a socket, registered as proctor -> {"event": "registered", "clientId"}
  {"cmd": "listen", "sessionId": S}         listen_request; the student's offer is answered -> {"event": "answered"}
      ("replaces": true: names the client id of the socket before, as the console does when it is back)
  {"cmd": "talk", "sessionId": S, "on": b}  the tone flows (or stops) and talk_state is sent
  {"cmd": "talk_state", "sessionId": S, "talking": b}   talk_state alone, with no audio change
  {"cmd": "stop", "sessionId": S}          talk_state false and listen_stop; the peer connection closes
  {"cmd": "hangup"}                         the peer connection closes with nothing signalled (the socket stays)
  {"cmd": "drop"}                           the socket is cut (no close frame); the peer connection stays, and
                                            the tone stops, as the console's talking ends with its socket
  {"cmd": "stats"}                          -> {"event": "stats", "state", "framesFromStudent"}
  {"cmd": "quit"}                           closes everything and exits

Audio while talking: a 440 Hz tone in 20 ms frames, paced in real time; while not talking the track yields
nothing, so no RTP leaves (as the console's track, replaced by none). A frozen proctor (a closed laptop lid) is
this process stopped with SIGSTOP: neither socket nor media answers.
"""
import asyncio
import fractions
import json
import math
import sys
import time

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamTrack
from aiortc.sdp import candidate_from_sdp
from av import AudioFrame

RATE = 48000
SAMPLES = 960  # 20 ms


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.on = asyncio.Event()
        self.pts = 0
        self.started = None

    async def recv(self):
        await self.on.wait()
        if self.started is None:
            self.started = time.monotonic() - self.pts / RATE
        # Real-time pacing, so that a stopped process is heard as stopped.
        due = self.started + self.pts / RATE
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        frame = AudioFrame(format="s16", layout="mono", samples=SAMPLES)
        values = [int(8000 * math.sin(2 * math.pi * 440 * (self.pts + i) / RATE)) for i in range(SAMPLES)]
        frame.planes[0].update(b"".join(v.to_bytes(2, "little", signed=True) for v in values))
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame

    def talk(self, on):
        if on:
            self.started = None
            self.on.set()
        else:
            self.on.clear()


class Proctor:
    def __init__(self, url, token):
        self.url = url
        self.token = token
        self.ws = None
        self.client_id = None
        self.previous_id = None
        self.pc = None
        self.tone = None
        self.frames_from_student = 0
        self.reader = None

    def emit(self, **event):
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()

    async def send(self, message):
        if self.ws is not None:
            try:
                await self.ws.send(json.dumps(message))
            except websockets.ConnectionClosed:
                pass

    async def connect(self):
        self.ws = await websockets.connect(self.url, ping_interval=None, max_size=2**20)
        self.reader = asyncio.ensure_future(self.read(self.ws))

    async def read(self, ws):
        try:
            async for text in ws:
                await self.handle(json.loads(text))
        except websockets.ConnectionClosed:
            pass
        self.emit(event="socket_closed")

    async def handle(self, message):
        kind = message.get("type")
        if kind == "client_id":
            self.previous_id, self.client_id = self.client_id, message["clientId"]
            await self.send({"type": "register", "role": "proctor", "token": self.token})
        elif kind == "registered":
            self.emit(event="registered", clientId=self.client_id, students=message.get("students", []))
        elif kind == "webrtc_offer":
            await self.answer(message)
        elif kind == "webrtc_ice" and self.pc is not None and message.get("candidate"):
            init = message["candidate"]
            text = init.get("candidate", "")
            if not text:
                return
            candidate = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
            candidate.sdpMid = init.get("sdpMid")
            candidate.sdpMLineIndex = init.get("sdpMLineIndex")
            try:
                await self.pc.addIceCandidate(candidate)
            except Exception as error:  # a candidate aioice cannot use (mDNS, TCP): the others may do
                self.emit(event="candidate_refused", error=str(error))
        elif kind == "error":
            self.emit(event="error", error=message.get("error"))

    async def answer(self, message):
        if self.pc is not None:
            await self.pc.close()
        pc = RTCPeerConnection()
        self.pc = pc
        talking = self.tone is not None and self.tone.on.is_set()
        self.tone = Tone()
        self.tone.talk(talking)

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self.drain(pc, track))

        @pc.on("connectionstatechange")
        async def on_state():
            self.emit(event="state", state=pc.connectionState)

        await pc.setRemoteDescription(RTCSessionDescription(sdp=message["offer"]["sdp"], type="offer"))
        pc.addTrack(self.tone)
        for transceiver in pc.getTransceivers():
            transceiver.direction = "sendrecv"
        await pc.setLocalDescription(await pc.createAnswer())
        # aiortc gathers before it answers: the candidates are in the SDP.
        await self.send({
            "type": "webrtc_answer",
            "targetClientId": message["fromClientId"],
            "answer": {"type": "answer", "sdp": pc.localDescription.sdp},
        })
        self.emit(event="answered", student=message["fromClientId"])

    async def drain(self, pc, track):
        while True:
            try:
                await track.recv()
            except Exception:
                return
            if pc is self.pc:
                self.frames_from_student += 1

    async def command(self, command):
        name = command.get("cmd")
        if name == "connect":
            await self.connect()
        elif name == "listen":
            request = {"type": "listen_request", "sessionId": command["sessionId"]}
            if command.get("replaces") and self.previous_id:
                request["replaces"] = self.previous_id
            await self.send(request)
        elif name == "talk":
            if self.tone is not None:
                self.tone.talk(bool(command["on"]))
            await self.send({"type": "talk_state", "sessionId": command["sessionId"], "talking": bool(command["on"])})
        elif name == "talk_state":
            await self.send({"type": "talk_state", "sessionId": command["sessionId"], "talking": bool(command["talking"])})
        elif name == "stop":
            await self.send({"type": "talk_state", "sessionId": command["sessionId"], "talking": False})
            await self.send({"type": "listen_stop", "sessionId": command["sessionId"]})
            if self.pc is not None:
                await self.pc.close()
                self.pc = None
        elif name == "hangup":
            if self.pc is not None:
                await self.pc.close()
                self.pc = None
        elif name == "drop":
            if self.tone is not None:
                self.tone.talk(False)
            ws, self.ws = self.ws, None
            if ws is not None:
                ws.transport.abort()
        elif name == "stats":
            self.emit(event="stats", state=self.pc.connectionState if self.pc else None, framesFromStudent=self.frames_from_student)
        elif name == "quit":
            if self.pc is not None:
                await self.pc.close()
            if self.ws is not None:
                await self.ws.close()
            return False
        self.emit(event="done", cmd=name)
        return True


async def main():
    url, token = sys.argv[1], sys.argv[2]
    proctor = Proctor(url, token)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            if not await proctor.command(json.loads(line)):
                break
        except Exception as error:
            proctor.emit(event="failed", error=repr(error))


if __name__ == "__main__":
    asyncio.run(main())
