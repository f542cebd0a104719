# Sourced by scripts/test.sh and scripts/run.sh, with $root set to the checkout.
# Let ccache hit across clones in other folders. Depend mode takes a unit's headers from the
# compiler's own dependency list instead of running the preprocessor a second time for each
# miss, which is 3% of a cold build here.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
