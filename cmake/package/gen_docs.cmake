# Writes the manual page korvane.1 and the bash completion from the built program's own help,
# so that neither can fall behind it. Run as a script:
#   cmake -DKORVANE=<program> -DVERSION=<version> -DOUT_DIR=<dir> -P gen_docs.cmake
foreach(var KORVANE VERSION OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gen_docs.cmake: ${var} is not set")
  endif()
endforeach()

# The help as a user reads it: the default database path of the machine that builds the
# package is written the way the README writes it.
function(help_of out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_DATA_HOME --unset=KOR_DB_PATH --unset=KOR_LOG
            HOME=/HOME-OF-USER COLUMNS=80 ${KORVANE} help ${ARGN}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen_docs.cmake: '${KORVANE} help ${ARGN}' failed (${rc})")
  endif()
  string(REPLACE "/HOME-OF-USER" "~" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under a heading ("Subcommands:") of a help text.
function(listed_names text heading out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names)
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "${heading}")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  ([a-z][-a-z]*)( |$)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(inside AND NOT line MATCHES "^ ")
      set(inside FALSE)
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The option names (-x, --long) of the "Options:" part of a help text.
function(option_names text out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names)
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Options:")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  (-[-a-zA-Z,]+)")
      string(REPLACE "," ";" found "${CMAKE_MATCH_1}")
      list(APPEND names ${found})
    elseif(inside AND NOT line MATCHES "^ ")
      set(inside FALSE)
    endif()
  endforeach()
  list(REMOVE_ITEM names "")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Text for roff, kept as it is printed: backslashes escaped, no line read as a request.
function(roff_verbatim text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(main_help)
listed_names("${main_help}" "Subcommands:" commands)
list(REMOVE_ITEM commands help)
if(NOT commands)
  message(FATAL_ERROR "gen_docs.cmake: no commands found in the help:\n${main_help}")
endif()
option_names("${main_help}" global_options)

# The manual page.
roff_verbatim("${main_help}" main_roff)
set(page ".TH KORVANE 1 \"\" \"korvane ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nkorvane \\- search your own social\\-media history, locally\n")
string(APPEND page ".SH SYNOPSIS\n.B korvane\n[\\fIOPTIONS\\fR] [\\fICOMMAND\\fR [\\fIARGUMENTS\\fR]]\n")
string(APPEND page ".SH DESCRIPTION\n${main_roff}")
string(APPEND page ".SH COMMANDS\n")
set(completion_cases "")
foreach(command IN LISTS commands)
  help_of(command_help ${command})
  roff_verbatim("${command_help}" command_roff)
  string(APPEND page ".SS ${command}\n${command_roff}")
  option_names("${command_help}" command_options)
  list(JOIN command_options " " words)
  string(APPEND completion_cases "    ${command}) options='${words}' ;;\n")
endforeach()
string(APPEND page ".SH FILES\n.TP\n.I ~/.local/share/korvane/db\n"
                   "the database, unless \\fBKOR_DB_PATH\\fR, \\fB\\-\\-db\\-path\\fR or \\fBXDG_DATA_HOME\\fR name another place\n")
file(WRITE "${OUT_DIR}/korvane.1" "${page}")

# The bash completion: commands, then each command's options; paths where a command takes them.
list(JOIN commands " " command_words)
list(JOIN global_options " " global_words)
file(WRITE "${OUT_DIR}/korvane.bash" "# bash completion for korvane, written from its help  -*- shell-script -*-

_korvane() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  local commands='${command_words} help' command='' i options
  case \$prev in
    --db-path) COMPREPLY=(\$(compgen -d -- \"\$cur\")); return ;;
    -l|--log-level) COMPREPLY=(\$(compgen -W 'error warn info debug trace' -- \"\$cur\")); return ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \${COMP_WORDS[i]} in
      --db-path|-l|--log-level) ((i++)) ;;
      -*) ;;
      *) command=\${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z \$command ]]; then
    if [[ \$cur == -* ]]; then
      COMPREPLY=(\$(compgen -W '${global_words}' -- \"\$cur\"))
    else
      COMPREPLY=(\$(compgen -W \"\$commands\" -- \"\$cur\"))
    fi
    return
  fi
  case \$command in
${completion_cases}    help) COMPREPLY=(\$(compgen -W \"\$commands\" -- \"\$cur\")); return ;;
    *) return ;;
  esac
  case \$prev in
    --sort) COMPREPLY=(\$(compgen -W 'newest oldest media relevance' -- \"\$cur\")); return ;;
    --kind) COMPREPLY=(\$(compgen -W 'posts likes bookmarks all' -- \"\$cur\")); return ;;
    --format)
      if [[ \$command == search ]]; then options='jsonl text'; else options='text json'; fi
      COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\")); return ;;
  esac
  if [[ \$cur == -* ]]; then
    COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\"))
  elif [[ \$command == import || \$command == export ]]; then
    compopt -o filenames 2>/dev/null
    COMPREPLY=(\$(compgen -f -- \"\$cur\"))
  fi
}
complete -F _korvane korvane
")
