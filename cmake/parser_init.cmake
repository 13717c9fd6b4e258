# Makes OUTPUT, one object, of the parser's OBJECTS (a ;-list), with their
# list of constructors to run before main (.init_array) renamed
# kiv_parser_init: the linker then runs none of them at start-up and names
# the list's ends __start_kiv_parser_init and __stop_kiv_parser_init, which
# src/cli/tree.cpp runs before the first parser is built.
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DOBJECTS=a.o;b.o -DOUTPUT=out.o -P parser_init.cmake
set(joined "${OUTPUT}.joined.o")
execute_process(COMMAND ${LINKER} -r -o ${joined} ${OBJECTS} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot join the parser's objects into ${joined}")
endif()
execute_process(COMMAND ${OBJCOPY} --rename-section .init_array=kiv_parser_init ${joined} ${OUTPUT}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot rename the constructor list of ${joined}")
endif()
file(REMOVE ${joined})
