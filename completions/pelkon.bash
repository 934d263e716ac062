# bash completion for pelkon and kbxdump                   -*- shell-script -*-
#
# Installed as share/bash-completion/completions/pelkon and .../kbxdump (the
# same file), where bash-completion loads it the first time either program
# is completed; or source it from ~/.bashrc.
# pelkon: the options, an instrument map (.map) after --instruments, a folder
# after -t, the MIDI files where a source goes (a folder's name leads on to
# them), the KBX name, and the /P /C: /T: switches.
# kbxdump: the options, the KBX files (and folders) it reads, a MIDI file
# after --source, a folder after --sources and --html, the outputs' names
# after --midi and --svg.

# Each program's options, one a line: its names, then what its value is:
#   -             no value
#   value         a value with nothing to complete (a number, a pattern)
#   folder        a folder
#   file          any file
#   file:EXT,...  a file ending in one of the extensions (any letter case)
_pelkon_options_pelkon='
--instruments file:map
-n --dry-run -
--exact-timing -
--json -
-q --quiet -
-t --target-directory folder
-j --jobs value
--exclude value
--files-from file
-0 --null -
-u --update -
-v --verbose -
-h --help -
--version -
'
_pelkon_options_kbxdump='
--source file:mid,midi,kar,smf
--sources folder
--tolerance value
--exclude value
--json -
-j value
--midi file:mid,midi
--svg file:svg
--html folder
-q --quiet -
-h --help -
--version -
'

# _pelkon_names CUR EXTENSION...: the folders and the files ending in one of
# the EXTENSIONS (any letter case) whose names begin with CUR, added to
# COMPREPLY; with no EXTENSION, every file.
_pelkon_names() {
    local cur=$1 name ext wanted
    shift
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$cur"))
    for name in $(compgen -f -- "$cur"); do
        [[ -d $name ]] && continue
        if (($# == 0)); then
            COMPREPLY+=("$name")
            continue
        fi
        [[ $name == *.* ]] || continue
        ext=${name##*.}
        ext=${ext,,}
        for wanted in "$@"; do
            if [[ $ext == "$wanted" ]]; then
                COMPREPLY+=("$name")
                break
            fi
        done
    done
}

# _pelkon_value KIND CUR: the completions of a value of that kind.
_pelkon_value() {
    local kind=$1 cur=$2 IFS=$'\n'
    case $kind in
    folder)
        compopt -o filenames 2>/dev/null
        COMPREPLY+=($(compgen -d -- "$cur"))
        ;;
    file) _pelkon_names "$cur" ;;
    file:*)
        IFS=,
        # shellcheck disable=SC2086
        _pelkon_names "$cur" ${kind#file:}
        ;;
    esac
}

# _pelkon_kind TABLE NAME: the kind of the option NAME ("--name" exactly or
# a unique beginning of one, as getopt takes it; "-x" one letter) in
# _pelkon_found, its long name or letter in _pelkon_canonical; false for an
# option the table does not have.
_pelkon_kind() {
    local table=$1 name=$2 line found= canonical= count=0
    local -a fields
    while read -r -a fields; do
        ((${#fields[@]})) || continue
        local kind=${fields[${#fields[@]} - 1]} n
        for n in "${fields[@]:0:${#fields[@]}-1}"; do
            if [[ $n == "$name" ]]; then
                _pelkon_found=$kind
                _pelkon_canonical=${fields[${#fields[@]} - 2]}
                return 0
            fi
            if [[ $name == --?* && $n == "$name"* ]]; then
                found=$kind
                canonical=$n
                ((count++))
            fi
        done
    done <<<"$table"
    ((count == 1)) || return 1
    _pelkon_found=$found
    _pelkon_canonical=$canonical
}

# _pelkon_words TABLE [SWITCHES]: reads COMP_WORDS up to the cursor; with
# SWITCHES, a word beginning with '/' and holding no other '/' (before "--")
# is a switch, not a name. Sets
#   _pelkon_cur     the text being completed (after "--name=" when it is the
#                   value of a long option given so)
#   _pelkon_prefix  what each completion must begin with ("--name=" when bash
#                   did not split the word at its '=' itself)
#   _pelkon_value   the kind of value being completed, empty when none
#   _pelkon_seen    " NAME " for each option given (long names, or letters)
#   _pelkon_names   how many names were given before the cursor
#   _pelkon_ended   1 after "--"
# Bash splits "--name=value" at '=' and "/C:100" at ':' into words of their
# own; they are put together again first. Short options are read bundled as
# getopt reads them (-uvj2, -j 2, -utDIR): a letter that takes a value takes
# the rest of the word, or the next word when nothing follows it.
_pelkon_words() {
    local table=$1 switches=${2:-} i word n _pelkon_found _pelkon_canonical
    local -a words=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        n=${#words[@]}
        if ((n > 0)) && { [[ $word == "=" && ${words[n - 1]} == --?* && ${words[n - 1]} != *=* ]] ||
            [[ $word == ":" && ${words[n - 1]} == /[CcTt] ]] ||
            [[ ${words[n - 1]} == --?*= || ${words[n - 1]} == /[CcTt]: ]]; }; then
            words[n - 1]+=$word
        else
            words+=("$word")
        fi
    done
    _pelkon_cur=${COMP_WORDS[COMP_CWORD]}
    _pelkon_prefix=
    _pelkon_value=
    _pelkon_seen=" "
    _pelkon_names=0
    _pelkon_ended=0
    local pending= option=
    # The value of a long option being completed as --name=value.
    n=${#words[@]}
    if [[ $_pelkon_cur == "=" ]] && ((n > 0)) && [[ ${words[n - 1]} == --?* ]]; then
        option=${words[n - 1]}
        _pelkon_cur=
        unset 'words[n-1]'
    elif ((n > 0)) && [[ ${words[n - 1]} == --?*= ]]; then
        option=${words[n - 1]%=}
        unset 'words[n-1]'
    elif [[ $_pelkon_cur == --?*=* ]]; then
        option=${_pelkon_cur%%=*}
        _pelkon_prefix=$option=
        _pelkon_cur=${_pelkon_cur#*=}
    fi
    for word in "${words[@]}"; do
        if [[ -n $pending ]]; then
            pending=
            continue
        fi
        if ((_pelkon_ended)); then
            ((_pelkon_names++))
            continue
        fi
        case $word in
        --) _pelkon_ended=1 ;;
        --?*)
            if _pelkon_kind "$table" "${word%%=*}"; then
                _pelkon_seen+="$_pelkon_canonical "
                [[ $_pelkon_found != - && $word != *=* ]] && pending=$_pelkon_found
            fi
            ;;
        -?*)
            local letters=${word#-} letter
            while [[ -n $letters ]]; do
                letter=${letters:0:1}
                letters=${letters:1}
                _pelkon_kind "$table" "-$letter" || continue
                _pelkon_seen+="$_pelkon_canonical "
                if [[ $_pelkon_found != - ]]; then
                    [[ -z $letters ]] && pending=$_pelkon_found
                    break
                fi
            done
            ;;
        /*/*) ((_pelkon_names++)) ;;
        /*) [[ -n $switches ]] || ((_pelkon_names++)) ;;
        *) ((_pelkon_names++)) ;;
        esac
    done
    if [[ -n $option ]]; then
        _pelkon_kind "$table" "$option" && _pelkon_seen+="$_pelkon_canonical " && _pelkon_value=$_pelkon_found
        [[ -n $_pelkon_value ]] || _pelkon_value=value
    elif [[ -n $pending ]]; then
        _pelkon_value=$pending
    fi
}

# _pelkon_options TABLE CUR: the options beginning with CUR; a long option
# that takes a value as "--name=", with no blank after it.
_pelkon_options() {
    local table=$1 cur=$2 name
    local -a fields list=()
    while read -r -a fields; do
        ((${#fields[@]})) || continue
        local kind=${fields[${#fields[@]} - 1]}
        for name in "${fields[@]:0:${#fields[@]}-1}"; do
            [[ $name == --* && $kind != - ]] && name+==
            list+=("$name")
        done
    done <<<"$table"
    list+=(--)
    for name in "${list[@]}"; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done
    [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
}

# _pelkon_complete TABLE: the option or the option's value being completed;
# false when the text is a name, for the program to complete.
_pelkon_complete() {
    local table=$1 i
    if [[ -n $_pelkon_value ]]; then
        _pelkon_value "$_pelkon_value" "$_pelkon_cur"
        if [[ -n $_pelkon_prefix ]]; then
            for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$_pelkon_prefix${COMPREPLY[i]}; done
        fi
        return 0
    fi
    if ((!_pelkon_ended)) && [[ $_pelkon_cur == -?* ]]; then
        _pelkon_options "$table" "$_pelkon_cur"
        return 0
    fi
    return 1
}

_pelkon() {
    COMPREPLY=()
    local _pelkon_cur _pelkon_prefix _pelkon_value _pelkon_seen _pelkon_names _pelkon_ended
    local table=$_pelkon_options_pelkon
    _pelkon_words "$table" switches
    _pelkon_complete "$table" && return 0
    local cur=$_pelkon_cur names=$_pelkon_names
    # The / switches, any letter case; a name that begins with '/' holds
    # another '/'.
    if ((!_pelkon_ended)) && [[ $cur == /* && $cur != /*/* ]]; then
        local switch
        for switch in /P /C: /T:; do
            [[ ${switch,,} == "${cur,,}"* ]] && COMPREPLY+=("$switch")
        done
        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *: ]]; then
            compopt -o nospace 2>/dev/null
            return 0
        fi
    fi
    # A source is a MIDI file (with -t, every name is a source); the second
    # name of a single conversion is the KBX file.
    if [[ $_pelkon_seen == *" --target-directory "* ]] || ((names == 0)); then
        _pelkon_names "$cur" mid midi kar smf
    elif ((names == 1)); then
        _pelkon_names "$cur" kbx
    fi
    return 0
}
complete -F _pelkon pelkon

_kbxdump() {
    COMPREPLY=()
    local _pelkon_cur _pelkon_prefix _pelkon_value _pelkon_seen _pelkon_names _pelkon_ended
    local table=$_pelkon_options_kbxdump
    _pelkon_words "$table"
    _pelkon_complete "$table" && return 0
    _pelkon_names "$_pelkon_cur" kbx
    return 0
}
complete -F _kbxdump kbxdump
