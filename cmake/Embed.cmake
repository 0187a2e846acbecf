# kestrel_embed(<target> <symbol> <file> [DEPENDS <targets>...])
# Compiles the bytes of <file> into <target> as the symbols
# <symbol>_begin and <symbol>_end (const unsigned char[]), read with
#   extern "C" const unsigned char <symbol>_begin[], <symbol>_end[];
# The file is included by the assembler, so large files cost no compile time.
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
function(kestrel_embed target symbol file)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  string(CONCAT text
    "  .section .rodata\n"
    "  .global ${symbol}_begin\n"
    "  .global ${symbol}_end\n"
    "  .balign 16\n"
    "${symbol}_begin:\n"
    "  .incbin \"${file}\"\n"
    "${symbol}_end:\n"
    "  .byte 0\n"
    "  .section .note.GNU-stack,\"\",%progbits\n")
  kestrel_write_if_changed(${asm} "${text}")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE ${asm})
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()
