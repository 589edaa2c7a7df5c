# Sourced by scripts/run and scripts/test: the one definition of the build that
# users run, so that what CI builds and starts cannot drift from it.
#
#   release_build DIR OFF   # scripts/run: warnings are shown, never fatal
#   release_build DIR ON    # scripts/test: the same build, warnings as errors
release_build() {
    local dir=${1:?build dir} werror=${2:?ON or OFF}
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_TESTS=OFF \
        -DTARVIO_BENCH=OFF -DTARVIO_WERROR="$werror" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
