#!/bin/sh
# Makes fixture.h264: 2 s of a 160x120 test picture at 25 fps, H.264 Annex B, no B-frames,
# an access unit delimiter before every picture (so the tests can split it without
# parsing slices), parameter sets repeated before every key frame (one per second), as a
# device sends them.
set -eu
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
  -c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p -bf 0 \
  -x264-params keyint=25:min-keyint=25:scenecut=0:aud=1:repeat-headers=1 \
  -f h264 fixture.h264
