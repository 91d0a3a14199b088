// Build of the start-up page that the shell compiles into its executable.
// Kept free of imports so that it loads from any copy of the project.

// Host name of the maker's web site, named in the start-up error panel. The
// shell's build passes its own setting; a plain `npm run build` uses the
// placeholder below.
process.env.VITE_MARROWBY_SITE_HOST ||= 'www.marrowby.example';

export default {
  base: '/',
  // The shell serves every built file from its own origin: nothing may be
  // turned into an inline script or a data URL that the policy would refuse.
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
    reportCompressedSize: false,
  },
  // The development address the shell's development build loads.
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  clearScreen: false,
};
