#!/usr/bin/env bash
# Checks the README and the pages of docs/ as a reader follows them: every
# relative link names a file of the tree, every anchor (#heading) names a
# heading of the page it points into, and every page of docs/ is linked from
# the README. Anchors follow GitHub's rule: the heading's text in lower
# case, punctuation dropped, each space a '-', and a repeated heading
# suffixed -1, -2, ... Also checks the blocks that other tests run or that
# mirror a file: the quick start (test/readme_quick_start.sh), the
# configuration example, and the first program, which must be
# examples/first_program.c line for line.
#   docs_links.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
root=$1
source "$(dirname "$0")/doc_blocks.sh"
cd "$root"

problems=0
problem() {
  printf '%s\n' "$*" >&2
  problems=$((problems + 1))
}

# The lines of a Markdown file that are prose: no fenced or indented code.
# Each comes as "LINE<TAB>TEXT"; with a second argument "spans" its code
# spans are removed (a link inside one is no link).
prose_lines() {
  awk -v spans="${2:-}" '/^[[:space:]]*```/ { fenced = !fenced; next }
       fenced || /^(    |\t)/ { next }
       { if (spans == "spans") gsub(/`[^`]*`/, ""); print NR "\t" $0 }' "$1"
}

# The anchors of a Markdown file's headings, one a line (a code span's text
# counts, its backticks are punctuation).
anchors_of() {
  prose_lines "$1" | cut -f2- | sed -n 's/^#\{1,6\}[[:space:]]\{1,\}//p' |
    sed -E 's/[[:space:]]+#+[[:space:]]*$//; s/[[:space:]]+$//' |
    sed 's/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS=$'\t' read -r line text; do
    # Every inline link target of the line, its title (if any) dropped.
    while read -r target; do
      [ -n "$target" ] || continue
      target=${target%% \"*}
      case $target in
        http://* | https://* | mailto:*) continue ;;
      esac
      path=${target%%#*}
      anchor=
      [[ $target == *"#"* ]] && anchor=${target#*#}
      file=$page
      if [ -n "$path" ]; then
        file=$dir/$path
        [ -e "$file" ] || { problem "$page:$line: link to $target: no file $path"; continue; }
      fi
      [ -n "$anchor" ] || continue
      if [[ $file != *.md ]]; then
        problem "$page:$line: link to $target: an anchor into a file that is not Markdown"
      elif ! anchors_of "$file" | grep -qxF -- "$anchor"; then
        problem "$page:$line: link to $target: no heading with the anchor #$anchor in $file"
      fi
    done < <(grep -oE '\]\([^)]*\)' <<<"$text" | sed 's/^](//; s/)$//')
  done < <(prose_lines "$page" spans | grep -F '](' || true)
done

for page in docs/*.md; do
  grep -qF "](${page})" README.md || problem "README.md: no link to $page"
done

[ -n "$(doc_block README.md quick-start '## ')" ] ||
  problem "README.md: no quick-start block (<!-- quick-start, then an indented block), which test/readme_quick_start.sh runs"
[ -n "$(doc_block docs/configuration.md configuration 'Exit status')" ] ||
  problem "docs/configuration.md: no configuration block (<!-- configuration), which test/readme_quick_start.sh runs"
first=$(doc_block README.md first-program '## ' | grep -v '^[[:space:]]*$' || true)
if [ -z "$first" ]; then
  problem "README.md: no first-program block (<!-- first-program, then an indented block)"
elif ! diff <(printf '%s\n' "$first") <(grep -v '^[[:space:]]*$' examples/first_program.c) >&2; then
  problem "README.md: the first program is not examples/first_program.c (above: < README, > the file)"
fi

[ "$problems" -eq 0 ] || { echo "$problems problem(s) in the documentation" >&2; exit 1; }
echo "documentation: every link and anchor resolves in ${#pages[@]} pages; the quick start, configuration and first program blocks are there"
