# cmake -DDIR=<path> -P FreshDir.cmake : an empty directory at DIR.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
