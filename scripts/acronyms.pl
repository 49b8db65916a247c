#!/usr/bin/perl
# Lists identifiers that spell an acronym in capitals ("threadID",
# "HttpURL"), which clang-tidy's CamelCase lets through: a run of two or
# more capitals is an acronym unless it is one letter ("ALogLine" is "A
# Log Line") and a word starts at its last capital. Comments, strings and
# names in capitals only (macros, library constants) are skipped.
use strict;
use warnings;
my $found = 0;
for my $file (@ARGV) {
  open(my $fh, '<', $file) or die "$file: $!";
  while (my $line = <$fh>) {
    $line =~ s{//.*}{};
    $line =~ s{"(?:[^"\\]|\\.)*"}{""}g;
    $line =~ s{'(?:[^'\\]|\\.)*'}{''}g;
    for my $name ($line =~ /\b([A-Za-z_]\w*)\b/g) {
      next if $name !~ /[a-z]/;          # MACROS, kCONSTANTS of libraries
      next if $name =~ /^(BM_|CURL|EVP_|LLVM|OpenSSL_)/;  # names the libraries give
      next if $name =~ /^u[0-9A-F]{4}$/;    # a \uXXXX escape
      next if $name =~ /^[A-Z0-9_]+_[a-z]/;  # C library names (CURLOPT_x, SSL_ctx)
      while ($name =~ /([A-Z]{2,})(?=([a-z]?))/g) {
        my ($run, $next) = ($1, $2);
        my $acronym = $next ne '' ? substr($run, 0, -1) : $run;
        if (length($acronym) >= 2) {
          print "$file:$.: $name\n";
          $found = 1;
          last;
        }
      }
    }
  }
  close $fh;
}
exit $found;
