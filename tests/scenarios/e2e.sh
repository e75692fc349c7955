# shellcheck shell=bash
# Sourced by tests/e2e/scenario_*.sh after tests/e2e/lib.sh: builds the test
# corpus (kept beside the sample card between runs, remade when its maker
# changes), builds one scenario from it, rescues the scenario's image with
# every type ticked (under the classic rules, or the extended ones) and
# compares the output folder with the manifest.

scenarios=$src_dir/tests/scenarios

# Directory holding the corpus; a lock keeps parallel ctest runs from making
# it twice.
corpus_fixture() {
  local dir=$work/corpus
  [[ -n $cache_dir ]] && dir=$(dirname "$cache_dir")/corpus
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    bash "$src_dir/tests/corpus/make_corpus.sh" "$dir" >"$work/corpus.log" 2>&1 ||
      fail "tests/corpus/make_corpus.sh failed:
$(tail -n 20 "$work/corpus.log")"
  ) 9>"$dir.lock"
  echo "$dir"
}

# Directory holding the scenario's image, manifest and options, made once
# per builder, corpus and rule set and kept beside the corpus (a rerun, and
# the sanitizer build's run, reuse it); without a cache it is made here.
scenario_fixture() { # name rules corpus
  local name=$1 rules=$2 corpus=$3 dir key rc=0
  if [[ -z $cache_dir ]]; then
    dir=$work/scenario
    SCENARIO_RULES=$rules bash "$scenarios/$name.sh" "$corpus" "$dir" >"$dir.log" 2>&1 || rc=$?
    echo "$rc" >"$dir.rc"
    echo "$dir"
    return
  fi
  key=$(cat "$scenarios/$name.sh" "$scenarios/lib.sh" "$scenarios/ground_truth.py" "$corpus/.stamp" |
    sha256sum | cut -d' ' -f1)
  dir=$(dirname "$cache_dir")/scenarios/$name-$rules
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    if [[ $(cat "$dir/.key" 2>/dev/null) != "$key" ]]; then
      rm -rf "$dir" "$dir.new"
      SCENARIO_RULES=$rules bash "$scenarios/$name.sh" "$corpus" "$dir.new" >"$dir.log" 2>&1 || rc=$?
      echo "$rc" >"$dir.rc"
      # Only a scenario built whole is kept; a skip or a failure is tried
      # again next time.
      if ((rc == 0)); then
        echo "$key" >"$dir.new/.key"
        mv "$dir.new" "$dir"
      else
        rm -rf "$dir.new"
      fi
    fi
  ) 9>"$dir.lock"
  echo "$dir"
}

run_scenario() { # name [extended]
  local name=$1 rules=${2:-classic} corpus dir out=$work/out rc_build
  case_name=$name
  corpus=$(corpus_fixture)
  dir=$(scenario_fixture "$name" "$rules" "$corpus")
  rc_build=$(cat "$dir.rc" 2>/dev/null || echo 1)
  if ((rc_build == 77)); then
    cat "$dir.log"
    exit 77
  fi
  ((rc_build == 0)) || fail "building the scenario failed:
$(tail -n 30 "$dir.log")"
  cat "$dir.log"
  local extra=()
  mapfile -t extra <"$dir/options"
  mkdir -p "$out"
  if [[ $rules == extended ]]; then
    run_cli rescue "$dir/image.img" "$out" --extended --types all "${extra[@]}"
  else
    run_cli rescue "$dir/image.img" "$out" --types jpg,bmp,png,raw "${extra[@]}"
  fi
  expect_rc 0 "rescue ${extra[*]}"
  grep -E '^(candidates|Rescued)' "$work/out.txt" || true
  /usr/bin/python3 "$scenarios/ground_truth.py" check --manifest "$dir/manifest.tsv" --output "$out" \
    --title "$name ($rules rules)" || fail "the rescue differs from the manifest (table above)"
}
