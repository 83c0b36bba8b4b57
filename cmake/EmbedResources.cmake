# Writes a C++ source that holds files as byte arrays, for the console's
# pages: cmake -DOUT=<file.cpp> -DFILES="<served path>=<file>;..." -P this
set(_defs "")
set(_table "")
set(_n 0)
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" _eq)
  string(SUBSTRING "${entry}" 0 ${_eq} _served)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${entry}" ${_from} -1 _file)
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _defs "static const unsigned char k_res_${_n}[] = {${_bytes}0x00};\n")
  string(APPEND _table "    {\"${_served}\", std::string_view(reinterpret_cast<const char*>(k_res_${_n}), ${_size})},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from resources/ and the pinned npm packages.\n"
"#include \"console/Resources.h\"\n\n"
"namespace qor::console {\nnamespace {\n${_defs}\n"
"const EmbeddedFile k_files[] = {\n${_table}};\n}  // namespace\n\n"
"std::span<const EmbeddedFile> embedded_files() { return k_files; }\n\n}  // namespace qor::console\n")
file(RENAME "${OUT}.tmp" "${OUT}")
