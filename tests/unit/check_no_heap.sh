#!/bin/sh
# Fails when an archive refers to a heap allocator: check_no_heap.sh NM ARCHIVE...
nm=$1
shift
status=0
for archive in "$@"; do
  [ -f "$archive" ] || { echo "missing archive: $archive"; exit 2; }
  found=$("$nm" --undefined-only --format=just-symbols "$archive" 2>/dev/null | sort -u | grep -E \
    '^(malloc|calloc|realloc|free|reallocarray|aligned_alloc|posix_memalign|memalign|valloc|strdup|strndup|wcsdup|_Zn[wa][jm].*|_Zd[la]Pv.*|__cxa_allocate_exception)$')
  if [ -n "$found" ]; then
    echo "$archive refers to heap allocation:"
    echo "$found" | sed 's/^/  /'
    status=1
  else
    echo "$archive: no heap allocation"
  fi
done
exit $status
