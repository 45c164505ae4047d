# SPDX-FileCopyrightText: 2027 The Zelmo developers
# SPDX-License-Identifier: ISC
# Run by `cmake --install`: the link SHEL_LINK to shel, in SHEL_FOLDER below the prefix of this install
# (or absolute), made only where nothing is there, not even a dangling link.
if(IS_ABSOLUTE "${shel_folder}")
    set(shel "${shel_folder}/shel")
else()
    set(shel "${CMAKE_INSTALL_PREFIX}/${shel_folder}/shel")
endif()
set(link "$ENV{DESTDIR}${shel_link}")
if(EXISTS "${link}" OR IS_SYMLINK "${link}")
    message(STATUS "Kept: ${link}, which is there already")
else()
    message(STATUS "Linking: ${link} -> ${shel}")
    get_filename_component(folder "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${shel}" "${link}" SYMBOLIC)
endif()
