#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into fuzz/corpus/<target>/.

Run it again after changing a seed; files found by fuzzing (named after their target and a
short description, or by libFuzzer's hash) live beside the seeds and are left alone.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def request(line, *fields, body=b""):
    head = line.encode() + b"\r\n" + b"".join(f.encode() + b"\r\n" for f in fields) + b"\r\n"
    return head + body


GET = request("GET / HTTP/1.1", "Host: example.com")

REQUESTS = {
    "get": GET,
    "get_query": request("GET /index.html?a=1&b=%20 HTTP/1.1", "Host: example.com",
                         "User-Agent: seed/1.0", "Accept: */*"),
    "head": request("HEAD / HTTP/1.1", "Host: example.com"),
    "http10": request("GET / HTTP/1.0"),
    "http10_keep_alive": request("GET / HTTP/1.0", "Connection: keep-alive"),
    "http12": request("GET / HTTP/1.2", "Host: a"),
    "post_length": request("POST /form HTTP/1.1", "Host: a", "Content-Length: 11",
                           body=b"hello world"),
    "post_length_zero": request("POST / HTTP/1.1", "Host: a", "Content-Length: 0"),
    "post_length_list": request("POST / HTTP/1.1", "Host: a", "Content-Length: 3, 3",
                                body=b"abc"),
    "post_chunked": request("POST / HTTP/1.1", "Host: a", "Transfer-Encoding: chunked",
                            body=b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"),
    "chunked_malformed": request("POST / HTTP/1.1", "Host: a", "Transfer-Encoding: chunked",
                                 body=b"zz\r\nhello\r\n0\r\n\r\n"),
    "expect_continue": request("PUT / HTTP/1.1", "Host: a", "Expect: 100-continue",
                               "Content-Length: 5", body=b"hello"),
    "length_and_chunked": request("POST / HTTP/1.1", "Host: a", "Content-Length: 5",
                                  "Transfer-Encoding: chunked", body=b"0\r\n\r\n"),
    "gzip_coding": request("POST / HTTP/1.1", "Host: a", "Transfer-Encoding: gzip, chunked"),
    "chunked_http10": request("POST / HTTP/1.0", "Transfer-Encoding: chunked", body=b"0\r\n\r\n"),
    "lengths_differ": request("POST / HTTP/1.1", "Host: a", "Content-Length: 1",
                              "Content-Length: 2", body=b"ab"),
    "missing_host": request("GET / HTTP/1.1"),
    "two_hosts": request("GET / HTTP/1.1", "Host: a", "Host: b"),
    "bad_host": request("GET / HTTP/1.1", "Host: a b"),
    "space_before_colon": request("GET / HTTP/1.1", "Host : a"),
    "control_in_value": request("GET / HTTP/1.1", "Host: a", "X: a\x01b"),
    "obs_fold": request("GET / HTTP/1.1", "Host: a", "X: a", " folded"),
    "http2": request("GET / HTTP/2.0", "Host: a"),
    "bare_lf": b"GET / HTTP/1.1\nHost: a\n\n",
    "leading_crlf": b"\r\n\r\n" + GET,
    "options_asterisk": request("OPTIONS * HTTP/1.1", "Host: a"),
    "options_asterisk_body": request("OPTIONS * HTTP/1.1", "Host: a", "Content-Length: 4",
                                     body=b"abcd"),
    "get_asterisk": request("GET * HTTP/1.1", "Host: a"),
    "connect": request("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443"),
    "absolute_form": request("GET http://example.com/a/b?c=d HTTP/1.1", "Host: example.com"),
    "absolute_form_no_path": request("GET http://example.com HTTP/1.1", "Host: example.com"),
    "dot_segments": request("GET /a/./b/../c HTTP/1.1", "Host: a"),
    "escaped_dots": request("GET /%2e%2E/x/%2e/ HTTP/1.1", "Host: a"),
    "double_slash": request("GET //x//y/?q HTTP/1.1", "Host: a"),
    "bad_escape": request("GET /%zz HTTP/1.1", "Host: a"),
    "fragment": request("GET /a#frag HTTP/1.1", "Host: a"),
    "connection_close": request("GET / HTTP/1.1", "Host: a", "Connection: close"),
    "garbage_line": b"\x00\xffnot a request\r\n\r\n",
    "lowercase_version": request("GET / http/1.1", "Host: a"),
    "pipeline": GET + request("HEAD /x HTTP/1.1", "Host: a") + request("GET /../ HTTP/1.1", "Host: a"),
    "pipeline_bodies": request("POST / HTTP/1.1", "Host: a", "Content-Length: 3", body=b"abc")
    + request("POST / HTTP/1.1", "Host: a", "Transfer-Encoding: chunked", body=b"1\r\nx\r\n0\r\n\r\n")
    + GET,
    "pipeline_then_refusal": GET + request("GET / HTTP/1.1"),
    "partial_head": b"GET / HTTP/1.1\r\nHost: a\r\n",
    "long_field": request("GET / HTTP/1.1", "Host: a", "X-Long: " + "v" * 5000),
    "echo": request("GET /echo/x?y HTTP/1.1", "Host: a"),
    "echo_pipeline": request("POST /echo/1 HTTP/1.1", "Host: a", "Content-Length: 4", body=b"body")
    + request("HEAD /echo/2 HTTP/1.1", "Host: a")
    + request("PUT /echo/3 HTTP/1.1", "Host: a", "Transfer-Encoding: chunked",
              body=b"4\r\nbody\r\n0\r\n\r\n")
    + b"\r\n" + request("GET /echo/4 HTTP/1.0", "Connection: keep-alive")
    + request("DELETE /echo/5 HTTP/1.1", "Host: a", "Connection: close"),
    "echo_redirect": request("GET /echo/../echo//x/?q=1 HTTP/1.1", "Host: a")
    + request("GET /echo/y HTTP/1.1", "Host: a"),
}

# Control bytes of epoll_connection_fuzz: slices less one and the head limit in byte 0, cuts
# after.
CONNECTION_CONTROLS = [b"\x00\x00\x00\x00", b"\x01\x80\x00\x00", b"\x03\x20\x80\xe0",
                       b"\x06\x40\xc0\x00"]

# Control bytes of the ring in uring_connection_fuzz, after those of epoll_connection_fuzz: the
# faults allowed in byte 4 (none; short sends, receives that end and cancellations that lose
# their race; every fault of the peer and of the page read, with unlinked reads), the seed of
# the choices after.
RING_CONTROLS = [b"\x00\x00\x00\x01", b"\x23\x12\x34\x56", b"\xdc\x9a\xbc\xde",
                 b"\xf3\x01\x02\x03"]

PATHS = {
    "empty": b"", "root": b"/", "plain": b"/a/b", "trailing_slash": b"/a/", "double": b"//a//b",
    "dot": b"/a/./b", "dot_dot": b"/a/../b", "above_root": b"/../../x", "escaped": b"/%2e%2E/",
    "escaped_mixed": b"/.%2e/x/%2E./y", "relative": b"a/b", "lone_dot": b".", "lone_dot_dot": b"..",
    "end_dot_dot": b"/a/b/..", "end_dot": b"/a/.", "three_dots": b"/.../a", "dot_name": b"/.a/b.",
    "escaped_slash": b"/a%2fb/../c", "upper_escape": b"/%2E", "partial_escape": b"/%2/%2e%2",
    "many_slashes": b"/" * 40, "binary": b"/\x00/\xff/..",
}

CHUNKED = {
    "last_only": b"0\r\n\r\n",
    "one_chunk": b"5\r\nhello\r\n0\r\n\r\n",
    "two_chunks": b"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
    "extension": b"5;name=value;x\r\nhello\r\n0;last\r\n\r\n",
    "whitespace_size": b"5 \t;ext\r\nhello\r\n0\r\n\r\n",
    "trailer": b"1\r\nx\r\n0\r\nX-Trailer: yes\r\nOther: 1\r\n\r\n",
    "upper_hex": b"aB\r\n" + b"z" * 0xAB + b"\r\n0\r\n\r\n",
    "leading_zeros": b"0005\r\nhello\r\n0000\r\n\r\n",
    "then_next_request": b"1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    "incomplete_data": b"10\r\nonly part",
    "incomplete_size": b"1",
    "bare_lf_size": b"5\nhello\r\n0\r\n\r\n",
    "bare_lf_data": b"5\r\nhello\n0\r\n\r\n",
    "no_size": b"\r\nhello\r\n",
    "bad_digit": b"5g\r\nhello\r\n0\r\n\r\n",
    "space_in_size": b"5 5\r\nhello\r\n0\r\n\r\n",
    "huge_size": b"ffffffffffffffff\r\n",
    "fifteen_digits": b"000000000000005\r\nhello\r\n0\r\n\r\n",
    "sixteen_digits": b"0000000000000005\r\nhello\r\n0\r\n\r\n",
    "folded_trailer": b"0\r\nX: a\r\n b\r\n\r\n",
    "trailer_no_colon": b"0\r\nbad trailer\r\n\r\n",
    "control_in_extension": b"1;\x01\r\nx\r\n0\r\n\r\n",
    "missing_data_crlf": b"1\r\nxy0\r\n\r\n",
    "long_extension": b"1;" + b"e" * 5000 + b"\r\nx\r\n0\r\n\r\n",
}

SNIFF = {
    "html_doctype": b"<!DOCTYPE html><html></html>", "html_spaces": b" \t\r\n<HTML>x",
    "html_tag_end_missing": b"<html", "html_comment": b"<!-- x -->", "html_p": b"<p>",
    "html_b_space": b"<b x", "h1": b"<h1>", "script": b"<ScRiPt>", "xml": b"<?xml version",
    "xml_upper": b"<?XML ", "pdf": b"%PDF-1.7", "postscript": b"%!PS-Adobe-3.0",
    "utf16be": b"\xfe\xff\x00a", "utf16le": b"\xff\xfea\x00", "utf8_bom": b"\xef\xbb\xbf<html>",
    "bom_short": b"\xfe\xff", "gif87": b"GIF87a....", "gif89": b"GIF89a....",
    "png": b"\x89PNG\r\n\x1a\n\x00\x00", "jpeg": b"\xff\xd8\xff\xe0", "bmp": b"BM....",
    "ico": b"\x00\x00\x01\x00\x01", "cursor": b"\x00\x00\x02\x00\x01",
    "webp": b"RIFF\x00\x00\x00\x00WEBPVP8 ", "wave": b"RIFF\x00\x00\x00\x00WAVE",
    "avi": b"RIFF\x00\x00\x00\x00AVI ", "aiff": b"FORM\x00\x00\x00\x00AIFF",
    "midi": b"MThd\x00\x00\x00\x06", "ogg": b"OggS\x00", "id3": b"ID3\x03\x00",
    "mp4": b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom",
    "webm": b"\x1a\x45\xdf\xa3\x42\x82\x84webm", "zip": b"PK\x03\x04", "gzip": b"\x1f\x8b\x08",
    "rar4": b"Rar!\x1a\x07\x00", "rar5": b"Rar!\x1a\x07\x01\x00", "woff": b"wOFF\x00\x01",
    "woff2": b"wOF2\x00\x01", "ttf": b"\x00\x01\x00\x00\x00", "otf": b"OTTO\x00",
    "ttc": b"ttcf\x00", "eot": b"\x00" * 34 + b"LP", "text": b"plain text\n",
    "binary": b"\x00\x01\x02", "escape_text": b"text \x1b[0m", "vertical_tab": b"a\x0bb",
    "late_html": b" " * 506 + b"<html>", "too_late_html": b" " * 507 + b"<html>",
    "long_binary_after_512": b"a" * 512 + b"\x00",
    "mp3_frame": b"\xff\xfb\x90\x00" + b"\x00" * 600,
}

COMMAND_LINES = {
    "none": b"zelbor", "equals": b"zelbor\0-port=80", "separate": b"zelbor\0-port\0" b"80",
    "double_dash": b"./zelbor\0--port=0x50", "double_dash_separate": b"zelbor\0--port\0" b"0b1010000",
    "octal": b"zelbor\0-port=0o120", "leading_zero": b"zelbor\0-port=012",
    "underscores": b"zelbor\0-port=0x_50", "underscore_digits": b"zelbor\0-port=8_0",
    "double_underscore": b"zelbor\0-port=8__0", "bad_octal": b"zelbor\0-port=09",
    "empty_value": b"zelbor\0-port=", "missing_value": b"zelbor\0-port",
    "negative_value": b"zelbor\0-port\0-1", "unknown": b"zelbor\0-Port=80",
    "help": b"zelbor\0-h", "help_long": b"zelbor\0--help\0-bad", "help_after": b"zelbor\0-port=80\0-h",
    "triple_dash": b"zelbor\0---port=1", "equals_name": b"zelbor\0-=1",
    "stop_at_word": b"zelbor\0extra\0-port=80", "double_dash_stop": b"zelbor\0--\0-port=80",
    "lone_dash": b"zelbor\0-\0-port=1", "too_large": b"zelbor\0-port=9223372036854775808",
    "smallest": b"zelbor\0-port=-9223372036854775808", "plus": b"zelbor\0-port=+8080",
    "space": b"zelbor\0-port= 80", "replaced": b"zelbor\0-port=80\0-port=81",
    "empty_program": b"\0-port=1", "hex_upper": b"zelbor\0-port=0X1F",
}


def write_all(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed_" + name), "wb") as out:
            out.write(data)


def main():
    write_all("request_parser_fuzz", REQUESTS)
    connection = {}
    for index, (name, data) in enumerate(REQUESTS.items()):
        connection[name] = CONNECTION_CONTROLS[index % len(CONNECTION_CONTROLS)] + data
    # Enough replies to fill the socket, so the server has to wait for room to write.
    connection["pipeline_400"] = CONNECTION_CONTROLS[0] + GET * 400
    # The larger page, whose read grows its buffer, between small replies.
    connection["large_pages"] = CONNECTION_CONTROLS[1] + (
        request("GET /large/ HTTP/1.1", "Host: a") + GET
        + request("HEAD /large/x HTTP/1.1", "Host: a") + request("GET /large/ HTTP/1.0"))
    write_all("epoll_connection_fuzz", connection)
    ring = {}
    for index, (name, data) in enumerate(connection.items()):
        ring[name] = data[:4] + RING_CONTROLS[index % len(RING_CONTROLS)] + data[4:]
    # The last reply of a connection that closes, larger than the socket takes at once.
    ring["pipeline_close"] = (CONNECTION_CONTROLS[0] + RING_CONTROLS[0] + GET * 12
                              + request("GET / HTTP/1.1", "Host: a", "Connection: close"))
    write_all("uring_connection_fuzz", ring)
    write_all("canonical_path_fuzz", PATHS)
    write_all("chunked_decoder_fuzz", CHUNKED)
    write_all("content_sniffer_fuzz", SNIFF)
    write_all("command_line_fuzz", COMMAND_LINES)
    return 0


if __name__ == "__main__":
    sys.exit(main())
