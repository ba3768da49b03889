/// <reference types="vite/client" />

// Written in by the build: see lib/buildDefines.ts.
declare const __KORVANEL_VERSION__: string;
declare const __KORVANEL_BUILD_STAMP__: string;
