"""Stand-in for the built-in plugin package.

Plugin modules live below this package; discovery imports them.
"""

supported_chassis = ["single_rp", "dual_rp", "stack"]
supported_os = ["alphaos", "betaos", "gammaos", "linux"]
