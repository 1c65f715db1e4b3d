#!/usr/bin/env perl
# merge-proto.pl --base caffe.proto --additions caffe_additions.proto --out OUT
#
# Writes Caffe's schema with our additions merged in. The additions file is a
# list of top-level `message NAME { ... }` and `enum NAME { ... }` blocks:
#   - a block naming a top-level message of the base gets its body lines
#     inserted before that message's closing brace (new fields of Caffe's
#     own messages);
#   - every other block is appended to the end of the base, in order, with
#     the comment lines and blank lines around it.
# The first comment paragraph of the additions file describes the file itself
# and is not copied, nor is a comment paragraph directly above a merged block.
# The base is otherwise copied byte for byte, so a diff against it shows only
# the additions.
use strict;
use warnings;
use Getopt::Long;

my ($base_path, $add_path, $out_path);
GetOptions('base=s' => \$base_path, 'additions=s' => \$add_path, 'out=s' => \$out_path)
    and $base_path and $add_path and $out_path
    or die "usage: $0 --base FILE --additions FILE --out FILE\n";

sub read_lines {
    my ($path) = @_;
    open(my $fh, '<', $path) or die "$0: cannot read $path: $!\n";
    my @lines = <$fh>;
    close $fh;
    $lines[-1] .= "\n" if @lines && $lines[-1] !~ /\n\z/;
    return @lines;
}

# Brace balance of one line, ignoring comments and string literals.
sub brace_delta {
    my ($line) = @_;
    $line =~ s/"(?:[^"\\]|\\.)*"//g;
    $line =~ s{//.*}{};
    my $open = () = $line =~ /\{/g;
    my $close = () = $line =~ /\}/g;
    return $open - $close;
}

# Top-level blocks of a file: [kind, name, first line index, last line index].
sub blocks {
    my ($path, @lines) = @_;
    my @found;
    my $depth = 0;
    my $current;
    for my $i (0 .. $#lines) {
        if ($depth == 0 && $lines[$i] =~ /^\s*(message|enum)\s+(\w+)\s*\{/) {
            $current = [$1, $2, $i, undef];
        }
        $depth += brace_delta($lines[$i]);
        die "$0: $path:" . ($i + 1) . ": unbalanced braces\n" if $depth < 0;
        if ($depth == 0 && $current) {
            $current->[3] = $i;
            push @found, $current;
            undef $current;
        }
    }
    die "$0: $path: unterminated block\n" if $depth != 0;
    return @found;
}

my @base = read_lines($base_path);
my @add = read_lines($add_path);

my %base_message;    # name -> index of its closing line
for my $b (blocks($base_path, @base)) {
    $base_message{$b->[1]} = $b->[3] if $b->[0] eq 'message';
}

# Lines of the additions file that are not copied: its own description
# (the first comment paragraph) and the merged blocks with the comment
# paragraph right above each.
my %skip;
for (my $i = 0; $i <= $#add && $add[$i] =~ m{^\s*//}; ++$i) {
    $skip{$i} = 1;
}
my %insert;          # base closing-line index -> lines to insert before it
for my $b (blocks($add_path, @add)) {
    my ($kind, $name, $first, $last) = @$b;
    next unless $kind eq 'message' && exists $base_message{$name};
    die "$0: $add_path:" . ($first + 1) . ": merged message $name must open on its own line\n"
        if $add[$first] =~ /\{.*\S/;
    die "$0: $add_path:" . ($last + 1) . ": merged message $name must close on its own line\n"
        if $add[$last] !~ /^\s*\}\s*$/;
    push @{$insert{$base_message{$name}}}, @add[$first + 1 .. $last - 1];
    $skip{$_} = 1 for $first .. $last;
    for (my $i = $first - 1; $i >= 0 && $add[$i] =~ m{^\s*//}; --$i) {
        $skip{$i} = 1;
    }
}

my @appended;
for my $i (0 .. $#add) {
    push @appended, $add[$i] unless $skip{$i};
}
# Blank runs left where merged blocks were taken out collapse to one line.
my @tail;
for my $line (@appended) {
    next if $line =~ /^\s*$/ && (!@tail || $tail[-1] =~ /^\s*$/);
    push @tail, $line;
}
pop @tail while @tail && $tail[-1] =~ /^\s*$/;

open(my $out, '>', "$out_path.tmp") or die "$0: cannot write $out_path.tmp: $!\n";
for my $i (0 .. $#base) {
    print $out @{$insert{$i}} if $insert{$i};
    print $out $base[$i];
}
if (@tail) {
    print $out "\n", @tail;
}
close $out or die "$0: cannot write $out_path.tmp: $!\n";
rename("$out_path.tmp", $out_path) or die "$0: cannot rename to $out_path: $!\n";
