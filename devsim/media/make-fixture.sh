#!/usr/bin/env bash
# Makes the video the simulated devices stream: two seconds of a test pattern as H.264
# Annex B, once per stream type. Run once; the outputs are committed beside this script.
#
# Loop-safe: every stream starts on an IDR frame with its SPS/PPS (repeated before each
# IDR), has no B-frames and a fixed GOP, so the simulator can restart it at frame 0 for a
# loop or a key-frame request. Access unit delimiters let the simulator cut frames without
# parsing slices; the encoder's SEI note is dropped. The simulator's fixture table (kFixtureSources in devsim/src/media.cpp) must match the
# sizes and rate here.
set -euo pipefail
cd "$(dirname "$0")"

encode() {  # name width height bitrate
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$2x$3:rate=25" -t 2 \
    -c:v libx264 -profile:v baseline -preset slow -pix_fmt yuv420p \
    -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 \
    -b:v "$4" -maxrate "$4" -bufsize "$4" \
    -x264-params aud=1:repeat-headers=1 \
    -bsf:v filter_units=remove_types=6 \
    -f h264 "$1.h264"
}

encode main 640 360 240k
encode sub 320 180 80k
ls -l main.h264 sub.h264
