# Writes a copy of a page with each marker `/*@inline NAME@*/` replaced by the text of the file
# given for NAME, so that the page carries its libraries and asks for nothing at run time.
#   cmake -DINPUT=<page> -DOUTPUT=<page> -DFILES=<NAME=file;...> -P inline.cmake
# A marker without a file, a file without a marker or a file that is missing ends the build.
foreach(var INPUT OUTPUT FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "inline.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" page)
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "inline.cmake: ${path} is missing; scripts/install-deps installs it "
                        "(npm ci in web/)")
  endif()
  set(marker "/*@inline ${name}@*/")
  string(FIND "${page}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "inline.cmake: ${INPUT} has no marker ${marker}")
  endif()
  file(READ "${path}" text)
  # Inside a script or style element, the text must not close it.
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "</script" closes_script)
  string(FIND "${lower}" "</style" closes_style)
  if(NOT closes_script EQUAL -1 OR NOT closes_style EQUAL -1)
    message(FATAL_ERROR "inline.cmake: ${path} holds a closing tag and cannot be inlined")
  endif()
  string(REPLACE "${marker}" "${text}" page "${page}")
endforeach()
string(FIND "${page}" "/*@inline " left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "inline.cmake: ${INPUT} has a marker no file was given for")
endif()

file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
