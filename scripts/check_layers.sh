#!/usr/bin/env bash
# The folders of src/ form layers, and a file includes only its own folder
# and folders below it:
#   platform, general_midi -> job -> midi_in, kbx_out -> listing, instruments -> convert -> app
#   -> collection
# Folders on one level do not include each other; kbxdump includes only the
# KBX format header, platform and general_midi (the General MIDI names).
# Inside kbxdump its parts are layers too:
#   common -> kbx -> source -> output -> kbxdump/ itself (the command line)
# Tests beside the code may include anything. Prints every include that breaks the rule; exit 1 if any.
#
# Every system call lives in platform/: a call of one of the names in
# `calls` below anywhere else in src/ (tests beside the code excepted;
# benchmarks and fuzzers live outside src/) is printed too, and fails the
# check. A member function of the same name (`.write(`, `->read(`,
# `Platform::close`, an override) is not one.
set -euo pipefail
cd "$(dirname "$0")/../src"

layer() {
    case "$1" in
        platform | general_midi) echo 0 ;;
        job) echo 1 ;;
        midi_in | kbx_out) echo 2 ;;
        listing | instruments) echo 3 ;;
        convert) echo 4 ;;
        app) echo 5 ;;
        collection) echo 6 ;;
        *) echo -1 ;;
    esac
}

# kbxdump's parts, by the folder below src/kbxdump/ ("" for its own files).
part() {
    case "$1" in
        common) echo 0 ;;
        kbx) echo 1 ;;
        source) echo 2 ;;
        output) echo 3 ;;
        "") echo 4 ;;
        *) echo -1 ;;
    esac
}

# The part of a path below src/: kbxdump/kbx/x.h gives kbx, kbxdump/x.h "".
partOf() {
    local rest=${1#kbxdump/}
    case "$rest" in */*) echo "${rest%%/*}" ;; *) echo "" ;; esac
}

bad=0
while IFS= read -r hit; do
    file=${hit%%:*}
    case "$file" in *_test.cpp) continue ;; esac
    from=${file%%/*}
    target=$(printf '%s\n' "$hit" | sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/')
    to=${target%%/*}
    [ "$to" = "$target" ] && continue # a header of the same folder by bare name
    if [ "$from" = kbxdump ] && [ "$to" = kbxdump ]; then
        a=$(part "$(partOf "$file")")
        b=$(part "$(partOf "$target")")
        ok=0
        # Its own part, or a part below it.
        [ "$a" -ge 0 ] && [ "$b" -ge 0 ] && [ "$b" -le "$a" ] && ok=1
    elif [ "$to" = "$from" ]; then
        continue
    elif [ "$from" = kbxdump ]; then
        ok=0
        [ "$target" = kbx_out/kbx_format.h ] && ok=1
        [ "$to" = platform ] && ok=1
        [ "$to" = general_midi ] && ok=1
    else
        a=$(layer "$from")
        b=$(layer "$to")
        ok=0
        [ "$a" -ge 0 ] && [ "$b" -ge 0 ] && [ "$b" -lt "$a" ] && ok=1
    fi
    if [ "$ok" = 0 ]; then
        echo "src/$hit" >&2
        bad=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' .| sed 's#^\./##')

if [ "$bad" = 1 ]; then
    echo "check_layers: these includes reach a folder on the same or a higher layer" >&2
fi

calls='open|openat|creat|read|pread|readv|write|pwrite|writev|close|pipe|pipe2|fork|vfork|waitpid|wait3|wait4|waitid|poll|ppoll|select|kill|raise|sigaction|signal|sigprocmask|pthread_sigmask|mmap|munmap|madvise|stat|fstat|lstat|fstatat|access|faccessat|mkdir|mkdirat|rmdir|rename|renameat|renameat2|unlink|unlinkat|link|linkat|symlink|readlink|fsync|fdatasync|sync_file_range|fcntl|ioctl|isatty|dup|dup2|dup3|opendir|fdopendir|readdir|closedir|getcwd|chdir|lseek|ftruncate|truncate|_exit|_Exit|prctl|getpid|getppid|tcgetattr|tcsetattr|chmod|fchmod|umask|flock|execv|execve|execvp|posix_spawn|copy_file_range|sendfile|mkstemp|mkostemp|nanosleep|usleep|sleep'
syscalls=0
while IFS= read -r hit; do
    file=${hit%%:*}
    case "$file" in platform/* | *_test.cpp) continue ;; esac
    code=${hit#*:*:}
    # Not in a string or a comment.
    code=$(printf '%s\n' "$code" | sed -E 's/"([^"\\]|\\.)*"/""/g; s#//.*##')
    case "$code" in *override*) continue ;; esac
    if printf '%s\n' "$code" | grep -qE "(^|[^A-Za-z0-9_.>:])(::)?($calls)[[:space:]]*\("; then
        echo "src/$hit" >&2
        syscalls=1
    fi
done < <(grep -rnE "($calls)[[:space:]]*\(" --include='*.h' --include='*.cpp' . | sed 's#^\./##')
if [ "$syscalls" = 1 ]; then
    echo "check_layers: these system calls are outside platform/" >&2
fi
[ "$bad" = 0 ] && [ "$syscalls" = 0 ]
