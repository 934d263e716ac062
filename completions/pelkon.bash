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

# _pelkon_folders CUR: the folders whose names begin with CUR.
_pelkon_folders() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$1"))
}

# _pelkon_short WORD LETTERS: WORD is short options bundled as getopt takes
# them (-uvj2, -j 2, -utkbx); the letters in LETTERS take a value, the rest
# of the word or, when nothing follows them, the next word. Sets
# _pelkon_letter (the first such letter in WORD, or empty) and _pelkon_next
# (1 when its value is the next word, else 0).
_pelkon_short() {
    local letters=${1#-} takes=$2 letter
    _pelkon_letter=
    _pelkon_next=0
    while [[ -n $letters ]]; do
        letter=${letters:0:1}
        letters=${letters:1}
        if [[ $takes == *"$letter"* ]]; then
            _pelkon_letter=$letter
            [[ -z $letters ]] && _pelkon_next=1
            return 0
        fi
    done
}

# _pelkon_split: from COMP_WORDS and COMP_CWORD, the words before the cursor
# (_pelkon_before, with "--name=value" and "/C:nnn" whole again where bash
# split them at '=' or ':'), the text being completed (_pelkon_cur), and,
# when that text is the value of a long option given as --name=value,
# that option (_pelkon_option) and what a completion must begin with
# (_pelkon_prefix: "--name=" when bash did not split the word itself).
_pelkon_split() {
    local i word n
    local -a words=()
    for ((i = 0; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        n=${#words[@]}
        if ((n > 1)) && { [[ $word == "=" && ${words[n - 1]} == --* && ${words[n - 1]} != *=* ]] ||
            [[ $word == ":" && ${words[n - 1]} == /[CcTt] ]] ||
            [[ ${words[n - 1]} == --*= || ${words[n - 1]} == /[CcTt]: ]]; }; then
            words[n - 1]+=$word
        else
            words+=("$word")
        fi
    done
    _pelkon_cur=${COMP_WORDS[COMP_CWORD]}
    _pelkon_option=
    _pelkon_prefix=
    n=${#words[@]}
    if [[ $_pelkon_cur == "=" && ${words[n - 1]} == --* ]]; then
        _pelkon_option=${words[n - 1]}
        _pelkon_cur=
        unset 'words[n-1]'
    elif ((n > 1)) && [[ ${words[n - 1]} == --*= ]]; then
        _pelkon_option=${words[n - 1]%=}
        unset 'words[n-1]'
    elif [[ $_pelkon_cur == --*=* ]]; then
        _pelkon_option=${_pelkon_cur%%=*}
        _pelkon_prefix=$_pelkon_option=
        _pelkon_cur=${_pelkon_cur#*=}
    fi
    _pelkon_before=("${words[@]}")
}

_pelkon() {
    COMPREPLY=()
    local _pelkon_cur _pelkon_option _pelkon_prefix _pelkon_letter _pelkon_next
    local -a _pelkon_before
    _pelkon_split

    local cur=$_pelkon_cur prev= i word names=0 collection=0 ended=0 skip=0
    for ((i = 1; i < ${#_pelkon_before[@]}; i++)); do
        word=${_pelkon_before[i]}
        if ((skip)); then
            skip=0
            continue
        fi
        if ((ended)); then
            ((names++))
            continue
        fi
        case $word in
        --) ended=1 ;;
        --target-directory) collection=1 skip=1 ;;
        --target-directory=*) collection=1 ;;
        --instruments | --jobs) skip=1 ;;
        --*) ;;
        -?*)
            _pelkon_short "$word" tj
            [[ $_pelkon_letter == t ]] && collection=1
            skip=$_pelkon_next
            ;;
        /*/*) ((names++)) ;; # a name: a switch holds no second '/'
        /*) ;;
        *) ((names++)) ;;
        esac
    done
    # The option whose value is being completed.
    if ((skip)); then
        prev=${_pelkon_before[${#_pelkon_before[@]} - 1]}
        [[ $prev == --* ]] || prev=-$_pelkon_letter
    fi
    [[ -n $_pelkon_option ]] && prev=$_pelkon_option

    case $prev in
    --instruments)
        _pelkon_names "$cur" map
        ;;
    -t | --target-directory)
        _pelkon_folders "$cur"
        ;;
    -j | --jobs) ;;
    esac
    if [[ -n $prev ]]; then
        if [[ -n $_pelkon_prefix ]]; then
            for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$_pelkon_prefix${COMPREPLY[i]}; done
        fi
        return 0
    fi

    if ((!ended)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--instruments= --dry-run -n --exact-timing -t --target-directory= -j --jobs=
--update -u --verbose -v --help -h --version --' -- "$cur"))
        [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi
    if ((!ended)) && [[ $cur == /* && $cur != /*/* ]]; then
        local switch
        for switch in /P /C: /T:; do
            [[ ${switch,,} == "${cur,,}"* ]] && COMPREPLY+=("$switch")
        done
        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *: ]]; then
            compopt -o nospace 2>/dev/null
            return 0
        fi
    fi
    # A source is a MIDI file (or, with -t, also a folder); the second name
    # of a single conversion is the KBX file.
    if ((collection || names == 0)); then
        _pelkon_names "$cur" mid midi kar smf
    elif ((names == 1)); then
        _pelkon_names "$cur" kbx
    fi
    return 0
}
complete -F _pelkon pelkon

_kbxdump() {
    COMPREPLY=()
    local _pelkon_cur _pelkon_option _pelkon_prefix _pelkon_letter _pelkon_next
    local -a _pelkon_before
    _pelkon_split

    local cur=$_pelkon_cur prev= i word ended=0 skip=0
    for ((i = 1; i < ${#_pelkon_before[@]}; i++)); do
        word=${_pelkon_before[i]}
        if ((skip)); then
            skip=0
            continue
        fi
        ((ended)) && continue
        case $word in
        --) ended=1 ;;
        --source | --sources | --midi | --svg | --html) skip=1 ;;
        --*) ;;
        -?*)
            _pelkon_short "$word" j
            skip=$_pelkon_next
            ;;
        esac
    done
    if ((skip)); then
        prev=${_pelkon_before[${#_pelkon_before[@]} - 1]}
        [[ $prev == --* ]] || prev=-$_pelkon_letter
    fi
    [[ -n $_pelkon_option ]] && prev=$_pelkon_option

    case $prev in
    --source) _pelkon_names "$cur" mid midi kar smf ;;
    --sources | --html) _pelkon_folders "$cur" ;;
    --midi) _pelkon_names "$cur" mid midi ;;
    --svg) _pelkon_names "$cur" svg ;;
    esac
    if [[ -n $prev ]]; then
        if [[ -n $_pelkon_prefix ]]; then
            for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$_pelkon_prefix${COMPREPLY[i]}; done
        fi
        return 0
    fi
    if ((!ended)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--source= --sources= --midi= --svg= --html= -j --quiet -q --help -h --version --' -- "$cur"))
        [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi
    _pelkon_names "$cur" kbx
    return 0
}
complete -F _kbxdump kbxdump
