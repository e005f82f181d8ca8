# cmake -DSOURCE=README.md -DTARGET=FILE -P UserReadme.cmake
# Writes README's part for users, everything above the line
# "<!-- Developers -->", to TARGET.
file(READ ${SOURCE} readme)
string(FIND "${readme}" "\n<!-- Developers -->\n" cut)
if(cut LESS 0)
  message(FATAL_ERROR "${SOURCE} has no line <!-- Developers --> between its part for users and the rest")
endif()
string(SUBSTRING "${readme}" 0 ${cut} users)
file(WRITE ${TARGET} "${users}\n")
