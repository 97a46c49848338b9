#!/usr/bin/env bash
# Writes the seed corpora in fuzz/corpus/<target>/ from scratch. The seeds
# are committed; run this only to change them.
#
# Seeds of the two socket targets start with three control bytes (see
# support/feed_plan.h): operation and trace level, buffer size, number of
# cut points; then one length byte per cut point; then the byte stream.
set -euo pipefail
cd "$(dirname "$0")/corpus"

seed() {  # seed <target> <name> <printf format> [args...]
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  # shellcheck disable=SC2059
  printf "$@" >"$dir/$name"
}

repeat() {  # repeat <count> <char>
  head -c "$1" /dev/zero | tr '\0' "$2"
}

for target in srvsocket_recv client_socket_recv; do
  rm -rf "$target"
  # framed receive, no cut points
  seed $target frame_line '\000\000\000000004Pabc'
  seed $target frame_empty_line '\000\000\000000001P'
  seed $target frame_ack '\000\000\000000001A'
  seed $target two_frames_back_to_back '\000\000\000000004Pabc000001X'
  seed $target header_zero '\000\000\000000000Pabc'
  seed $target header_negative '\000\000\000-00004Pabc'
  seed $target header_blanks '\000\000\000  0004Pabc'
  seed $target header_no_digits '\000\000\000abcdefPabc'
  seed $target header_digits_then_text '\000\000\0000004x!Pabc'
  seed $target body_short_then_close '\000\000\000000010Pabc'
  seed $target body_announced_huge '\000\000\000999999Pabc'
  seed $target payload_with_zero_bytes '\000\000\000000006P\000a\000b\000'
  seed $target header_short_then_close '\000\000\000000'
  seed $target empty_stream '\000\000\000'
  # framed receive with the header or the body split over pieces
  seed $target header_split_3_3 '\000\000\001\002000004Pabc'
  seed $target header_split_1_byte_each '\000\000\005\000\000\000\000\000000004Pabc'
  seed $target body_in_chunks '\000\000\002\007\001000004Pabc'
  seed $target frames_split_mid_second '\000\000\001\011000004Pabc000001X'
  seed $target second_header_split_2_4 '\000\000\002\011\001000004Pabc000001X'
  # framed receive with a logger at level 1 and 2
  seed $target traced_frame '\004\000\000000004Pabc'
  seed $target traced_detail_split '\010\000\001\002000004Pabc000000'
  # raw receive: buffer sizes 0, 1, 6, 255
  seed $target raw_size_0 '\001\000\000hello'
  seed $target raw_size_1 '\001\001\000hello'
  seed $target raw_size_6_split '\001\006\002\002\003hello world'
  seed $target raw_size_255_traced '\005\377\000HTTP/1.0 200 OK\r\n\r\nbody'
  # line reader: buffer sizes 1, 3, 4, 64
  seed $target line_size_1 '\002\001\000ab\n'
  seed $target line_size_3 '\002\003\000abcd'
  seed $target line_size_4 '\002\004\000ab\ncdef\n'
  seed $target line_size_64_crlf_traced '\006\100\001\004line one\r\nline two'
done

rm -rf framehub_ini
seed framehub_ini both_keys_crlf 'portnumber=17777\r\nlogging=2\r\n'
seed framehub_ini logging_negative 'logging=-1\n'
seed framehub_ini keys_not_in_first_column ' logging=2\nLOGGING=2\n[section]\nportnumber=\n'
seed framehub_ini value_then_text 'logging=2 extra\nportnumber=  +17777x\n'
seed framehub_ini short_lines 'ab\n\n\r\n\r\r\r\nx\n'
seed framehub_ini ctrl_z_ends_file 'portnumber=1\n\032logging=2\n'
seed framehub_ini port_wraps 'portnumber=99999999999\nportnumber=-1\n'
seed framehub_ini last_line_without_lf 'logging=3'
seed framehub_ini long_line_then_key "$(repeat 300 x)logging=1\nlogging=4\n"
seed framehub_ini key_at_piece_boundary "$(repeat 255 y)logging=5\n"

rm -rf framesend_input
seed framesend_input lines 'abc\nline two\n'
seed framesend_input crlf_lines 'one\r\ntwo\r\n'
seed framesend_input cr_inside_line 'a\rb\n'
seed framesend_input ctrl_z_ends_file 'before\n\032after\n'
seed framesend_input empty_lines '\n\n\n'
seed framesend_input tab_then_lf 'tab\t\nlast\t'
seed framesend_input last_line_without_lf 'first\nlast'
seed framesend_input zero_byte_in_line 'ab\000cd\nef\n'
seed framesend_input empty_file ''
seed framesend_input line_of_4094 "$(repeat 4094 a)\\n"
seed framesend_input line_of_4095 "$(repeat 4095 b)\\n"
seed framesend_input line_of_5000_crlf "$(repeat 5000 c)\\r\\nend\\r\\n"
seed framesend_input control_byte_at_piece_end "$(repeat 4094 d)\\001$(repeat 10 e)\\n"

rm -rf webgrab_reply
seed webgrab_reply ok_200 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html></html>'
seed webgrab_reply redirect_bare_host 'HTTP/1.0 302 Found\r\nLocation: http://example.org\r\n\r\n'
seed webgrab_reply redirect_host_port_path 'HTTP/1.0 301 Moved\r\nLocation: http://host.example:8080/path?q=1\r\n\r\n'
seed webgrab_reply redirect_lower_case_name 'HTTP/1.1 302 Found\r\nlocation: http://a.example/\r\n\r\n'
seed webgrab_reply location_without_cr 'HTTP/1.0 302 X\r\nLocation: http://b.example'
seed webgrab_reply location_relative 'HTTP/1.0 303 See Other\r\nLocation: /relative\r\n\r\n'
seed webgrab_reply two_locations 'HTTP/1.0 307 T\r\nLocation: http://one.example\r\nLocation: http://two.example:81\r\n\r\n'
seed webgrab_reply location_too_long "HTTP/1.0 302 Found\\r\\nLocation: http://$(repeat 300 h)\\r\\n\\r\\n"
seed webgrab_reply location_fills_line "HTTP/1.0 302 Found\\r\\nLocation: http://$(repeat 237 i)\\r\\n\\r\\n"
seed webgrab_reply status_8_bytes 'HTTP/1.0'
seed webgrab_reply status_negative 'HTTP/1.0 -302 x\r\n'
seed webgrab_reply binary_garbage '\377\000\001\r\r\n\033[0m\r'
seed webgrab_reply not_found_404 'HTTP/1.0 404 Not Found\r\n\r\n'
