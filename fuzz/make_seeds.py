#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Each seed is a small input in the target's own format (see the comment at
the top of each target) that reaches its main paths; the fuzzer grows the
rest from these. Run again after a change of a target's input format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return struct.pack('<B', v)


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v & 0xffffffff)


def i32(v):
    return struct.pack('<i', v)


def chunk(b):
    return u16(len(b)) + b


def text(s):
    return s.encode() + b'\0'


def record(name, value, rtype=2, status=0):
    """One value-buffer record."""
    n = name.encode() + b'\0'
    n += b'\0' * (-len(n) % 4)
    v = value + b'\0' * (-len(value) % 4)
    return struct.pack('<BbHII', rtype, status, 0, len(n), len(value)) + n + v


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def vbuf():
    t = 'fuzz_config_vbuf'
    write(t, 'two-records', record('kescfg.net.mode', b'dhcp\0') +
          record('kescfg.net.port', i32(80), 3))
    write(t, 'status-and-blob', record('a', b'\x01\x02\x03', 1, -5) + record('b', b'', 0))
    write(t, 'cut-record', record('kescfg.x', b'abcdefgh')[:-3])
    write(t, 'huge-sizes', struct.pack('<BbHII', 2, 0, 0, 0xfffffffc, 0xffffffff) + b'x\0\0\0')


# Words of fuzz_server_bus, the rows of the operation table in order: index * 2, plus 1 for ".kescfg." after the word.
WORDS = ['read', 'readv', 'readm', 'stat', 'factory_reset', 'write', 'writev', 'delm', 'sync',
         'modifyv', 'validate', 'access', 'confirm', 'change', 'clnt_validate']


def bus_msg(what, word, with_db, rest, payload):
    return u8(what) + u8(WORDS.index(word) * 2 + (1 if with_db else 0)) + text(rest) + chunk(payload)


def server():
    t = 'fuzz_server_bus'
    read_req = i32(-1) + u32(100) + i32(0)
    write(t, 'read', bus_msg(0, 'read', True, 'net.mode', read_req) +
          bus_msg(0, 'read', True, 'net.port', i32(-1) + u32(2) + i32(3)) +
          bus_msg(0, 'read', True, 'net.mode', b'\x01'))
    write(t, 'readv', bus_msg(0, 'readv', False, '',
                              record('kescfg.net.mode', b'', 2) + record('kescfg.net.port', b'', 3) +
                              record('kescfg.missing', b'', 2)))
    write(t, 'readm-stat-reset', bus_msg(1, 'readm', True, 'net.*', b'') +
          bus_msg(0, 'stat', True, 'net.mode', i32(-1)) +
          bus_msg(0, 'factory_reset', False, '', i32(-1)))
    held = i32(-1) + i32(2) + u32(3) + b'on\0'
    write(t, 'busy-writes', u8(3) + u8(1) +
          bus_msg(2, 'write', False, '.cfg.a', held) +
          bus_msg(2, 'writev', False, '', record('cfg.b', b'x\0') + record('kescfg.c', b'y\0')) +
          bus_msg(2, 'delm', False, '.cfg.*', b'') +
          bus_msg(2, 'sync', True, '', b'') +
          u8(3) + u8(0) +
          bus_msg(2, 'write', True, 'net.new', i32(-1) + i32(3) + u32(4) + i32(7)) +
          bus_msg(0, 'readm', True, 'net.*', b''))
    # Names of another spelling are refused before the payload is read; a
    # listing of no database says so in its header.
    write(t, 'refused-names', bus_msg(0, 'read', True, '', b'\x01') +
          bus_msg(0, 'read', True, 'a..b', read_req) +
          bus_msg(0, 'readv', False, '', record('kescfg..x', b'', 2) + record('kescfg.net.mode', b'', 2)) +
          bus_msg(2, 'write', True, 'a/b', held) +
          bus_msg(0, 'readm', False, '.other.*', b''))


def reply(b):
    return u8(0) + chunk(b)


def client():
    t = 'fuzz_client_reply'
    write(t, 'reads', u8(0) + u16(64) + reply(i32(0) + i32(2) + u32(6) + b'hello\0') +
          u8(1) + reply(i32(0) + i32(3) + u32(4) + i32(42)) +
          u8(2) + u16(4) + reply(i32(-7) + i32(2) + u32(10) + b'0123456789') +
          u8(6) + reply(i32(0) + u32(3)) + u8(7) + reply(i32(0)))
    items = u8(3) + u8(2) + u16(16) + u8(1) + u8(3) + u16(4) + u8(1) + u8(1) + u16(8) + u8(0)
    write(t, 'vectors', u8(3) + items +
          reply(record('kescfg.item0', b'abc\0', 2) + record('kescfg.item1', i32(5), 3, 0) +
                record('kescfg.item2', b'', 1, -5)) +
          u8(4) + items + reply(record('a', b'', 0, 0) + record('b', b'', 0, -6)))
    write(t, 'readm', u8(5) + reply(i32(0) + u32(2) + record('kescfg.a', b'1\0') +
                                    record('kescfg.b', i32(9), 3)) +
          u8(5) + reply(b''))
    change = record('net.mode', b'static\0') + record('kescfg.t', b'', 2)
    write(t, 'signals', u8(8) + chunk(change) + u8(8) + chunk(change) +
          u8(9) + u8(0) + text('') + chunk(record('kescfg.a', b'v\0') + record('kescfg.b', i32(1), 3)) +
          u8(0) + u8(1) +
          u8(9) + u8(2) + text('') + chunk(record('kescfg.a', b'v\0')))


def http():
    t = 'fuzz_database_http'
    write(t, 'header-chunks', u8(0) + chunk(b'HTTP/1.1 200 OK\r\n') + u8(0) +
          chunk(b'Content-Type: text/plain\r\n') + u8(200))
    write(t, 'body-chunks', u8(1) + chunk(b'x' * 1000) + u8(31) + chunk(b'y' * 4000) + u8(31))

    def exchange(flags, rtype, buf_len, path, answer):
        return u8(flags) + u8(rtype) + u32(buf_len) + text(path) + answer
    def shaped(form, head, repeat, body):
        return u8(form) + head + u8(repeat) + chunk(body)
    write(t, 'read-int', u8(2) + exchange(0, 3, 4, 'net.port', shaped(1, b'', 0, b'8080\r\n')) +
          exchange(0, 3, 2, 'net.port', shaped(1, b'', 0, b'1')))
    write(t, 'read-string', u8(2) +
          exchange(0, 2, 16, 'net.mode', shaped(2, text('X-Test: 1'), 0, b'dhcp-with-a-long-name\n')) +
          exchange(0, 0, 70000, 'net.big', shaped(1, b'', 31, b'z' * 4000)))
    write(t, 'read-raw', u8(2) + exchange(0, 0, 100, 'a.b c', u8(0) + chunk(
        b'HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno')))
    write(t, 'write', u8(2) + exchange(1, 2, 0, 'net.mode',
                                       shaped(3, text('HTTP/1.1 204 No Content') + text(''), 0, b'')))
    # An answer whose first header line is folded, after an exchange on the
    # same database: libcurl before 8.1 appended it to the previous answer's
    # freed last header when the handle was reused.
    write(t, 'folded-after-exchange', u8(2) +
          exchange(0, 2, 16, 'net.mode', shaped(2, text('X-A: 1'), 0, b'one')) +
          exchange(0, 2, 16, 'net.mode', shaped(2, text(' folded: 2'), 0, b'two')))


    nginx = (b'<?xml version="1.0" encoding="utf-8" ?>\n<D:multistatus xmlns:D="DAV:">\n'
             b'<D:response><D:href>/setting/</D:href><D:propstat><D:prop><D:resourcetype>'
             b'<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>'
             b'</D:propstat></D:response>\n'
             b'<D:response><D:href>/setting/sp%20ace%25</D:href><D:propstat><D:prop>'
             b'<D:resourcetype></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>'
             b'</D:propstat></D:response>\n'
             b'<D:response><D:href>http://h/setting/a/</D:href><D:status>HTTP/1.1 404 Not Found'
             b'</D:status></D:response>\n</D:multistatus>\n')
    write(t, 'multistatus', u8(3) + u8(100) + chunk(nginx))
    laughs = (b"<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'>"
              b"<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
              b"<D:multistatus xmlns:D='DAV:'><D:response><D:href>&b;</D:href>"
              b"</D:response></D:multistatus>")
    write(t, 'multistatus-entities', u8(3) + u8(100) + chunk(laughs))
    multi = text('HTTP/1.1 207 Multi-Status') + text('Content-Type: application/xml')
    write(t, 'listing', u8(2) + exchange(4, 0, 0, 'net.', shaped(3, multi, 0, nginx)) +
          exchange(4, 0, 0, '', shaped(3, multi, 0, nginx)))
    write(t, 'pattern-delete', u8(2) + exchange(12, 0, 0, 'net.', shaped(3, multi, 0, nginx)) +
          exchange(12, 0, 0, 'n', shaped(3, text('HTTP/1.1 405 Method Not Allowed') + text(''),
                                         0, b'')))


def maincfg_value(result, rtype, value):
    return reply(i32(result) + i32(rtype) + u32(len(value)) + value)


def maincfg_list(records):
    body = i32(0) + u32(len(records))
    for name, value in records:
        n = name.encode() + b'\0'
        body += i32(2) + u32(len(n)) + u32(len(value)) + n + value
    return reply(body)


def sms():
    t = 'fuzz_sms'
    message = (b'From: +4912345678\nSent: 24-01-02 10:11:12\nReceived: 24-01-02 10:11:13\n'
               b'\nATCO 1 secret I\n')
    answers = (maincfg_value(0, 3, i32(1)) + maincfg_value(0, 2, b'secret\0') +
               maincfg_list([('cfg.admin.remote_activation.trusted_numbers.1', b'+49*\0')]))
    write(t, 'accepted', chunk(message) + answers + answers + u8(1))
    write(t, 'fallback-password', chunk(message.replace(b'secret', b'spare')) +
          maincfg_value(0, 3, i32(1)) + maincfg_value(-1, 2, b'') +
          maincfg_list([('a', b'*\0')]) + u8(2) + chunk(b'junk'))
    write(t, 'crlf-header', chunk(b'From: 123\r\nSent: x\r\n\r\nATCO 3 pw AT+CSQ\r\n') +
          u8(0xff) + u8(5))
    write(t, 'no-body', chunk(b'From: 1\nSent: 24-01-01 00:00:00\n') + u8(4))


def atshell():
    t = 'fuzz_atshell'
    fire = u8(2)
    def send(b):
        return u8(0) + chunk(b)
    def execute(cmd, cap, flags):
        return u8(3) + text(cmd) + u16(cap) + u8(flags)
    negotiate = fire + send(bytes([255, 251, 1, 255, 253, 3, 255, 252])) + send(bytes([34])) + \
        u8(5) + fire
    write(t, 'command-ok', negotiate + execute('ATI', 200, 0x81) +
          send(b'ATI\r\r\nModem v1\r\n') + send(b'OK\r\n') + fire + u8(5))
    write(t, 'command-error', negotiate + execute('AT+X', 64, 0x83) +
          send(b'AT+X\r\r\nERROR\r\n+CME: 3\r\n') + fire)
    write(t, 'full-response', negotiate + execute('AT', 8, 2) + send(b'0123456789abcdef') + fire)
    write(t, 'lost-connection', negotiate + execute('ATD', 100, 1) + send(b'ATD\r') + u8(4) +
          fire + u8(6) + u8(1) + fire + u8(6) + u8(0) + fire + send(bytes([255, 254, 5])))


def cli():
    t = 'fuzz_cli'
    lines = (b'get kescfg.net.mode\nset kescfg.a i:42\nset kescfg.b b:B01/04:01020304:\n'
             b'set kescfg.c @:\nshow kescfg\nsetm kescfg.a 1;kescfg.b s:x\nmodm kescfg.c 5\n'
             b'val kescfg.a\nproduct x y\nreset factory\nhelp')
    pool = (reply(i32(0) + i32(2) + u32(5) + b'dhcp\0') +
            reply(i32(0) + u32(2) + record('kescfg.a', i32(42), 3) +
                  record('kescfg.b', b'\x01\x02\x03\x04', 1)) +
            reply(record('kescfg.c', b'', 3, -6)) +
            reply(i32(0) + i32(3) + u32(4) + i32(42)) +
            reply(i32(0)))
    write(t, 'commands', chunk(lines) + pool)
    write(t, 'blobs', chunk(b'B01/05:0102030405:\n B2a/00:\nB01/02:zz:\nB01/ffffffff:00:\n'
                            b'dump kescfg.x\nval kescfg.y\ndel kescfg.z') +
          reply(i32(0) + u32(1) + record('kescfg.x', b'q' * 40, 1)) +
          reply(i32(0) + i32(1) + u32(3) + b'abc'))


def shell():
    t = 'fuzz_shell_keys'
    write(t, 'edit', u8(4) + u8(32) + u8(1) + b'ls -l\r' + b'abc\x1b[D\x1b[Dx\x1b[3~\x7f\r' +
          b'\x1b[A\x1b[A\x1b[B\r')
    write(t, 'complete', u8(2) + u8(16) + u8(1) + b'shu\tp\t\x1bOA\n\r\x04')
    write(t, 'sequences', u8(1) + u8(8) + u8(0) + b'\x1b[12;5~\x1bOZ\x1b\x1b[C\x1bx123456789\r\n')


def bootbank():
    t = 'fuzz_bootbank'
    gen = u32(0x31415926) + u32(0x53589793) + i32(1) + u32(1)
    gen += b'\0' * (512 - len(gen))
    set1 = u32(0) + b'\0' * 508
    set2 = u32(3) + b'\0' * 508
    meta = gen + set1 + set2
    info = u32(0xFEEDFEDE) + u32(1) + i32(2) + i32(5) + i32(1234) + b'release build'.ljust(240, b'\0')
    boot = b'\0' * 532 + info
    write(t, 'meta', u16(512) + u8(1) + u32(2) + text('1') + meta)
    write(t, 'boot', u16(40) + u8(2) + u32(0) + text('  -7') + boot)
    write(t, 'bad-info', u16(0) + u8(3) + u32(1) + text('x') +
          u32(0xFEEDFEDE) + u32(2) + b'\xff' * 252)


if __name__ == '__main__':
    for make in (vbuf, server, client, http, sms, atshell, cli, shell, bootbank):
        make()
