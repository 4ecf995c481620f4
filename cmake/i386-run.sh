#!/bin/sh
# Runs a program of the i386 build (tests, and what they start) with 1 MiB stacks, the
# default thread stack of the 32-bit target. glibc sizes thread stacks by the stack limit,
# 8 MiB by default, which fits only a few hundred threads into a 32-bit address space.
ulimit -s 1024 && exec "$@"
