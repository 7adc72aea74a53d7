// A scripted remote shell that plays a broken or hostile server, for the
// client's failure handling: the environment variable FAKE_MODE selects
// the behaviour (see the script).
#pragma once

namespace vorn::test {

// A Python script kept as one string, which speaks just enough msgpack over standard input and
// output to act as the far end of a connection. FAKE_MODE picks the branch. Most branches answer
// the handshake as message 1 through negotiate() and then give one prepared answer to the next
// request. They end in rest(), which swallows further input, so the client has to judge the answer
// itself and not a closed connection. Once the client closes its side, req() exits with status 0,
// so rest() does not return and no later branch is tried.
constexpr const char* FAKE_SERVER = R"PY(#!/usr/bin/env python3
import os, struct, sys, time
def pk(v):
    if v is None: return b'\xc0'
    if v is True: return b'\xc3'
    if v is False: return b'\xc2'
    if isinstance(v, int):
        if 0 <= v < 128: return bytes([v])
        return b'\xd3' + struct.pack('>q', v)
    if isinstance(v, str): v = v.encode()
    if isinstance(v, bytes):
        n = len(v)
        if n < 32: return bytes([0xa0 | n]) + v
        if n < 65536: return b'\xda' + struct.pack('>H', n) + v
        return b'\xdb' + struct.pack('>I', n) + v
    if isinstance(v, list): return bytes([0x90 | len(v)]) + b''.join(pk(x) for x in v)
    if isinstance(v, dict): return bytes([0x80 | len(v)]) + b''.join(pk(k) + pk(x) for k, x in v.items())
def out(b): os.write(1, b)
def req():
    d = os.read(0, 1 << 20)
    if not d: sys.exit(0)
    return d
mode = os.environ['FAKE_MODE']
def negotiate(version=[1, 4, 1, -1]):
    req(); out(pk({'i': 1, 'r': {'server_version': version}}))
def rest():
    while req(): pass
if mode == 'exit': sys.exit(1)
if mode == 'garbage': req(); out(b'\xc1\xc1 this is no msgpack'); rest()
if mode == 'not-a-message': req(); out(pk(5)); rest()
if mode == 'wrong-id': negotiate(); req(); out(pk({'i': 77, 'r': b'x' * 32})); rest()
if mode == 'duplicate-id': negotiate(); req(); out(pk({'i': 2, 'r': b'x' * 32}) + pk({'i': 2, 'r': b'x' * 32})); rest()
if mode == 'huge':
    negotiate(); req(); out(b'\x82\xa1i\x02\xa1r\xdb\x7f\xff\xff\xff')
    while True: out(b'\0' * 65536)
if mode == 'endless-array':
    negotiate(); req(); out(b'\x82\xa1i\x02\xa1r\xdd\x7f\xff\xff\xff')
    while True: out(b'\xc0' * 65536)
if mode == 'old':
    negotiate([1, 1, 0, -3, 2]); req(); out(pk({'i': 2, 'r': b'\1' * 32})); rest()
if mode == 'legacy':
    d = req(); out(pk([1, 1, None, 2]))
    d = req()
    # open in the legacy form: [1, 2, "open", [six arguments]]
    ok = d[:1] == b'\x94' and b'open' in d and d[d.index(b'open') + 4] == 0x96
    out(pk([1, 2, None, b'\1' * 32]) if ok else pk([1, 2, 'TypeError', 'bad']))
    req(); out(pk([1, 3, 'ObjectNotFound', 'Remote Exception (see remote log for the traceback)']))
    rest()
if mode == 'chunked':
    # Answers every "get" whose request has arrived, in reverse order, with
    # the bytes cut into pieces of awkward sizes written apart, so that
    # answers are split anywhere (inside a head, right after it, inside
    # the data). The object of an id is the id repeated up to the length
    # in its first four bytes. The number of requests taken in at once is
    # appended to FAKE_LOG before they are answered.
    import re
    negotiate(); req(); out(pk({'i': 2, 'r': b'\1' * 32}))
    pat = re.compile(rb'\x83\xa1i(\xcf.{8}|\xce.{4}|\xcd..|\xcc.|[\x00-\x7f])\xa1m\xa3get\xa1a\x81\xa2id\xda\x00\x20(.{32})', re.S)
    cuts = [1, 2, 3, 5, 8, 13, 4000, 9, 70001, 6, 11, 300000, 7, 4096, 1]
    buf = b''; c = 0
    while True:
        d = os.read(0, 1 << 20)
        if not d: break
        buf += d
        answers = []
        while True:
            m = pat.match(buf)
            if not m: break
            t = m.group(1)
            i = t[0] if len(t) == 1 else int.from_bytes(t[1:], 'big')
            ident = m.group(2)
            n = int.from_bytes(ident[:4], 'big')
            answers.append(pk({'i': i, 'r': (ident * (n // 32 + 1))[:n]}))
            buf = buf[m.end():]
        if not answers: continue
        with open(os.environ['FAKE_LOG'], 'a') as f: f.write('%d\n' % len(answers))
        blob = b''.join(reversed(answers))
        while blob:
            k = cuts[c % len(cuts)]; c += 1
            out(blob[:k]); blob = blob[k:]
            time.sleep(0.001)
if mode == 'stderr':
    os.write(2, b'hello wo'); time.sleep(0.3); os.write(2, b'rld\n$LOG WARNING vorn.repository Remote: from the log\n')
    negotiate(); req(); out(pk({'i': 2, 'r': b'\1' * 32}))
    i = 3
    while req():
        out(pk({'i': i, 'exception_class': 'DoesNotExist', 'exception_args': ['repo']})); i += 1
)PY";

}  // namespace vorn::test
