#!/bin/sh
# Strips an installed program as Debian's dh_strip does: symbols, and the compiler's .comment and .note.
exec strip --remove-section=.comment --remove-section=.note "$@"
